#include "effects/dynamics/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

LimiterEffect::LimiterEffect(const LimiterParams& params, int sample_rate, int channels)
    : ceiling(db_to_gain(params.ceiling_db)),
      attack_coeff(time_coefficient(params.attack_ms, sample_rate)),
      release_coeff(time_coefficient(params.release_ms, sample_rate)),
      gains(static_cast<std::size_t>(channels), 1.0f) {}

void LimiterEffect::process(float* data, std::size_t frames, int channels,
                            std::size_t block_size, unsigned workers) {
    const float ceil = ceiling;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    float* state = gains.data();
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [=](auto lanes, int first, float* p, std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            V g = load_group<G>(state + first);
            for (std::size_t k = 0; k < n; ++k) {
                const V x = load_group<G>(p + k * stride);
                const V u = abs_of(x);
                // Target gain: the factor that brings this sample to the
                // ceiling (the quotient of other lanes is not used).
                const V t = pick((u > ceil) && (u > 0.0f), ceil / u, 1.0f);
                g = one_pole_step(t, g, pick(g > t, atk, rel));
                const V y = x * g;
                // The smoothing lags a falling target; the hard clamp catches the rest.
                store_group<G>(p + k * stride, min_of(max_of(-ceil, y), ceil));
            }
            store_group<G>(state + first, g);
        });
}

// The smoothed gains carry on and move towards the new ceiling's targets.
bool LimiterEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<LimiterEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    carry_values(gains, old->gains);
    return true;
}

}  // namespace ondra
