#include "effects/dynamics/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "effects/dynamics/envelope.hpp"
#include "effects/parallel.hpp"

namespace ondra {

LimiterEffect::LimiterEffect(int sample_rate, int channels, float ceiling_db, float attack_ms,
                             float release_ms)
    : ceiling(powf(10.0f, ceiling_db / 20.0f)),
      attack_coeff(time_coefficient(attack_ms, sample_rate)),
      release_coeff(time_coefficient(release_ms, sample_rate)),
      gains(static_cast<std::size_t>(channels), 1.0f) {}

void LimiterEffect::process(float* data, std::size_t frames, int channels,
                            std::size_t block_size, unsigned workers) {
    const float ceil = ceiling;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    float* state = gains.data();
    for_each_channel_block(
        data, frames, channels, block_size, workers,
        [=](int ch, float* p, std::size_t n, std::size_t stride) {
            float g = state[ch];
            for (std::size_t k = 0; k < n; ++k) {
                const float x = p[k * stride];
                const float u = std::fabs(x);
                // Target gain: the factor that brings this sample to the ceiling.
                const float t = (u > ceil && u > 0.0f) ? ceil / u : 1.0f;
                g = one_pole_step(t, g, g > t ? atk : rel);
                const float y = x * g;
                // The smoothing lags a falling target; the hard clamp catches the rest.
                p[k * stride] = std::min(std::max(-ceil, y), ceil);
            }
            state[ch] = g;
        });
}

}  // namespace ondra
