#include "effects/basic/gain.hpp"

#include <cmath>

#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

GainEffect::GainEffect(const GainParams& params, int, int) : linear_gain(db_to_gain(params.db)) {}

void GainEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                         unsigned workers) {
    const float g = linear_gain;
    map_samples(data, frames, channels, workers, [g](float x) { return x * g; });
}

// No running state: the new gain applies from the first frame after a change.
bool GainEffect::take_state(Effect& previous) {
    return dynamic_cast<GainEffect*>(&previous) != nullptr;
}

}  // namespace ondra
