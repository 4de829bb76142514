#include "effects/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/parallel.hpp"

namespace ondra {

TransientShaperEffect::TransientShaperEffect(const TransientShaperParams& params,
                                             int sample_rate, int channels)
    : attack_amount(clamp_keeping_nan(params.attack, -1.0f, 2.0f)),
      sustain_amount(clamp_keeping_nan(params.sustain, -1.0f, 2.0f)),
      fast_attack_coeff(time_coefficient(1.0f, sample_rate)),
      fast_release_coeff(time_coefficient(12.0f, sample_rate)),
      slow_attack_coeff(time_coefficient(params.attack_ms, sample_rate)),
      slow_release_coeff(time_coefficient(params.release_ms, sample_rate)),
      fast_envelopes(static_cast<std::size_t>(channels), 0.0f),
      slow_envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void TransientShaperEffect::process(float* data, std::size_t frames, int channels,
                                    std::size_t block_size, unsigned workers) {
    const float amount_attack = attack_amount;
    const float amount_sustain = sustain_amount;
    const float fast_atk = fast_attack_coeff;
    const float fast_rel = fast_release_coeff;
    const float slow_atk = slow_attack_coeff;
    const float slow_rel = slow_release_coeff;
    float* fast_env = fast_envelopes.data();
    float* slow_env = slow_envelopes.data();
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [=](auto lanes, int first, float* p, std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            V f = load_group<G>(fast_env + first);
            V s = load_group<G>(slow_env + first);
            for (std::size_t k = 0; k < n; ++k) {
                const V x = load_group<G>(p + k * stride);
                f = follow_peak(x, f, fast_atk, fast_rel);
                s = follow_peak(x, s, slow_atk, slow_rel);
                // Relative lead of the fast follower: > 0 in an attack, < 0 in a decay.
                const V d = (f - s) / max_of(f, 1e-6f);
                V g = (amount_attack * max_of(d, 0.0f) + 1.0f) -
                          amount_sustain * min_of(d, 0.0f);
                g = max_of(g, 0.15f);
                g = min_of(g, 4.0f);
                store_group<G>(p + k * stride, g * x);
            }
            store_group<G>(fast_env + first, f);
            store_group<G>(slow_env + first, s);
        });
}

// Both followers carry on.
bool TransientShaperEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<TransientShaperEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    carry_values(fast_envelopes, old->fast_envelopes);
    carry_values(slow_envelopes, old->slow_envelopes);
    return true;
}

}  // namespace ondra
