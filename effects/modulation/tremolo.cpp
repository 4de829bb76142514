#include "effects/modulation/tremolo.hpp"

#include <algorithm>
#include <cmath>

#include "effects/parallel.hpp"

namespace ondra {

TremoloEffect::TremoloEffect(int sample_rate, int channels, float depth_value, float rate_hz)
    : phase_inc((6.2831855f * std::max(0.01f, rate_hz)) / static_cast<float>(sample_rate)),
      depth(std::clamp(depth_value, 0.0f, 1.0f)),
      phases(static_cast<std::size_t>(channels), 0.0f) {}

void TremoloEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                            unsigned workers) {
    for_each_channel_block(
        data, frames, channels, block_size, workers,
        [this](int ch, float* x, std::size_t n, std::size_t stride) {
            const float inc = phase_inc;
            const float d = depth;
            const float floor_gain = 1.0f - depth;
            float phi = phases[static_cast<std::size_t>(ch)];
            for (std::size_t k = 0; k < n; ++k) {
                const float s = sinf(phi);
                const float g = ((s + 1.0f) * 0.5f) * d + floor_gain;
                x[k * stride] = g * x[k * stride];
                phi = phi + inc;
                // One subtraction only: an increment of 2 pi or more keeps growing.
                if (phi >= 6.2831855f) {
                    phi -= 6.2831855f;
                }
            }
            phases[static_cast<std::size_t>(ch)] = phi;
        });
}

}  // namespace ondra
