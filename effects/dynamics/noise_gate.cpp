#include "effects/dynamics/noise_gate.hpp"

#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

NoiseGateEffect::NoiseGateEffect(const NoiseGateParams& params, int sample_rate, int channels)
    : threshold(db_to_gain(params.threshold_db)),
      floor_gain(db_to_gain(params.floor_db)),
      attack_coeff(time_coefficient(params.attack_ms, sample_rate)),
      release_coeff(time_coefficient(params.release_ms, sample_rate)),
      envelopes(static_cast<std::size_t>(channels), 0.0f),
      gains(static_cast<std::size_t>(channels), floor_gain) {}

void NoiseGateEffect::process(float* data, std::size_t frames, int channels,
                              std::size_t block_size, unsigned workers) {
    const float thr = threshold;
    const float closed = floor_gain;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    float* env = envelopes.data();
    float* gain = gains.data();
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [=](auto lanes, int first, float* p, std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            V e = load_group<G>(env + first);
            V g = load_group<G>(gain + first);
            for (std::size_t k = 0; k < n; ++k) {
                const V x = load_group<G>(p + k * stride);
                e = follow_peak(x, e, atk, rel);
                // An envelope equal to the threshold opens the gate.
                const V t = pick(e >= thr, 1.0f, closed);
                g = one_pole_step(t, g, pick(t > g, atk, rel));
                store_group<G>(p + k * stride, g * x);
            }
            store_group<G>(env + first, e);
            store_group<G>(gain + first, g);
        });
}

// Envelopes and gate gains carry on; a gain moves towards the new floor or 1
// from where it stood.
bool NoiseGateEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<NoiseGateEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    carry_values(envelopes, old->envelopes);
    carry_values(gains, old->gains);
    return true;
}

}  // namespace ondra
