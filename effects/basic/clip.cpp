#include "effects/basic/clip.hpp"

#include <cmath>

#include "effects/parallel.hpp"

namespace ondra {

namespace {
float clip_level_for(float threshold) {
    const float a = std::fabs(threshold);
    return 0.0001f > a ? 0.0001f : a;
}
}  // namespace

ClipEffect::ClipEffect(float threshold) : clip_level(clip_level_for(threshold)) {}

void ClipEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                         unsigned workers) {
    const float level = clip_level;
    for_each_channel_block(data, frames, channels, block_size, workers,
                           [level](int, float* x, std::size_t n, std::size_t stride) {
                               // Both comparisons strict and in this form: a NaN
                               // sample (or level) leaves the sample as it is.
                               for (std::size_t k = 0; k < n; ++k) {
                                   const float v = x[k * stride];
                                   const float m = -level > v ? -level : v;
                                   x[k * stride] = level < m ? level : m;
                               }
                           });
}

}  // namespace ondra
