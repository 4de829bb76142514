#include "effects/basic/clip.hpp"

#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {
float clip_level_for(float threshold) {
    return floor_keeping_nan(std::fabs(threshold), 0.0001f);
}
}  // namespace

ClipEffect::ClipEffect(const ClipParams& params, int, int)
    : clip_level(clip_level_for(params.threshold)) {}

void ClipEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                         unsigned workers) {
    const float level = clip_level;
    // Both comparisons strict and in this form: a NaN sample (or level) leaves
    // the sample as it is.
    map_samples(data, frames, channels, workers, [level](float x) {
        const float m = -level > x ? -level : x;
        return level < m ? level : m;
    });
}

// No running state: the new level applies from the first frame after a change.
bool ClipEffect::take_state(Effect& previous) {
    return dynamic_cast<ClipEffect*>(&previous) != nullptr;
}

}  // namespace ondra
