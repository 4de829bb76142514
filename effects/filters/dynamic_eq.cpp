#include "effects/filters/dynamic_eq.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

DynamicEQEffect::DynamicEQEffect(const DynamicEQParams& params, int sample_rate_hz, int channels)
    : sample_rate(static_cast<float>(sample_rate_hz)),
      frequency_hz(params.frequency_hz),
      threshold(db_to_gain(params.threshold_db)),
      cut_db(params.cut_db),
      q(floor_replacing_nan(params.q, 0.001f)),
      attack_coeff(time_coefficient(params.attack_ms, sample_rate_hz)),
      release_coeff(time_coefficient(params.release_ms, sample_rate_hz)),
      detector(design_biquad(FilterKind::bandpass, clamp_filter_frequency(frequency_hz, sample_rate),
                             q, 0.0f, 1.0f, sample_rate)),
      detector_state(1, channels),
      eq_state(1, channels),
      envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void DynamicEQEffect::process(float* data, std::size_t frames, int channels,
                              std::size_t block_size, unsigned workers) {
    const float F = clamp_filter_frequency(frequency_hz, sample_rate);
    const float T = threshold;
    const float overshoot_scale = floor_keeping_nan(T, 1e-6f);  // avoids dividing by a zero threshold
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [this, F, T, overshoot_scale](auto lanes, int first, float* x, std::size_t n,
                                      std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;

            // Detector pass: measure the band over the whole block (the
            // buffer is only read here).
            const BiquadCoefficients d = detector;
            const float attack = attack_coeff;
            const float release = release_coeff;
            V d1 = detector_state.load_s1<G>(0, first);
            V d2 = detector_state.load_s2<G>(0, first);
            V s1 = eq_state.load_s1<G>(0, first);
            V s2 = eq_state.load_s2<G>(0, first);
            V e = load_group<G>(envelopes.data() + first);
            for (std::size_t i = 0; i < n; ++i) {
                e = follow_peak(biquad_step(d, load_group<G>(x + i * stride), d1, d2), e, attack,
                                release);
            }
            store_group<G>(envelopes.data() + first, e);

            // Each channel's band gain in dB for this block, from its envelope
            // after the block's last frame: linear in the relative overshoot,
            // full cut_db from twice the threshold up; then its peaking section
            // for the block.
            biquad_group_t<G> eq{};  // lanes beyond the group stay all-zero sections
            for (int l = 0; l < G; ++l) {
                float gain_db = 0.0f;
                if (lane(e, l) > T) {
                    gain_db = std::min((lane(e, l) - T) / overshoot_scale, 1.0f) * cut_db;
                }
                const BiquadCoefficients c = design_biquad(FilterKind::peak_eq, F, floor_replacing_nan(q, 0.001f),
                                                           gain_db, 1.0f, sample_rate);
                set_lane(eq, l, c);
            }

            // Equaliser pass; its memory runs on across the change of coefficients.
            for (std::size_t i = 0; i < n; ++i) {
                store_group<G>(x + i * stride, biquad_step(eq, load_group<G>(x + i * stride), s1, s2));
            }
            detector_state.store<G>(0, first, d1, d2);
            eq_state.store<G>(0, first, s1, s2);
        });
}

// Detector and equaliser memories and the envelopes carry on; the next block
// designs its band from the carried envelope with the new values.
bool DynamicEQEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<DynamicEQEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    detector_state.carry_from(old->detector_state);
    eq_state.carry_from(old->eq_state);
    carry_values(envelopes, old->envelopes);
    return true;
}

}  // namespace ondra
