#include "effects/basic/gain.hpp"

#include <cmath>

#include "effects/parallel.hpp"

namespace ondra {

GainEffect::GainEffect(float db) : linear_gain(powf(10.0f, db / 20.0f)) {}

void GainEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                         unsigned workers) {
    const float g = linear_gain;
    for_each_channel_block(data, frames, channels, block_size, workers,
                           [g](int, float* x, std::size_t n, std::size_t stride) {
                               for (std::size_t k = 0; k < n; ++k) {
                                   x[k * stride] = x[k * stride] * g;
                               }
                           });
}

}  // namespace ondra
