#include "effects/filters/dynamic_eq.hpp"

#include <algorithm>
#include <cmath>

#include "effects/dynamics/envelope.hpp"
#include "effects/parallel.hpp"

namespace ondra {

DynamicEQEffect::DynamicEQEffect(float release_ms, float attack_ms, float q_value, float cut_db_value,
                                 float threshold_db, float frequency_hz_value, int sample_rate_hz,
                                 int channels)
    : sample_rate(static_cast<float>(sample_rate_hz)),
      frequency_hz(frequency_hz_value),
      threshold(powf(10.0f, threshold_db / 20.0f)),
      cut_db(cut_db_value),
      q(std::max(0.001f, q_value)),
      attack_coeff(time_coefficient(attack_ms, sample_rate_hz)),
      release_coeff(time_coefficient(release_ms, sample_rate_hz)),
      detector(design_biquad(FilterKind::bandpass, clamp_filter_frequency(frequency_hz, sample_rate),
                             q, 0.0f, 1.0f, sample_rate)),
      detector_state(2 * static_cast<std::size_t>(channels), 0.0f),
      eq_state(2 * static_cast<std::size_t>(channels), 0.0f),
      envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void DynamicEQEffect::process(float* data, std::size_t frames, int channels,
                              std::size_t block_size, unsigned workers) {
    const float F = clamp_filter_frequency(frequency_hz, sample_rate);
    const float T = threshold;
    const float overshoot_scale = std::max(T, 1e-6f);  // avoids dividing by a zero threshold
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [this, F, T, overshoot_scale](auto lanes, int first, float* x, std::size_t n,
                                      std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            const std::size_t c0 = static_cast<std::size_t>(first);

            // Detector pass: measure the band over the whole block (the
            // buffer is only read here).
            const BiquadCoefficients d = detector;
            const float attack = attack_coeff;
            const float release = release_coeff;
            V d1{};
            V d2{};
            V s1{};
            V s2{};
            for (int l = 0; l < G; ++l) {
                set_lane(d1, l, detector_state[2 * (c0 + l)]);
                set_lane(d2, l, detector_state[2 * (c0 + l) + 1]);
                set_lane(s1, l, eq_state[2 * (c0 + l)]);
                set_lane(s2, l, eq_state[2 * (c0 + l) + 1]);
            }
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
                const BiquadCoefficients c = design_biquad(FilterKind::peak_eq, F, std::max(0.001f, q),
                                                           gain_db, 1.0f, sample_rate);
                set_lane(eq, l, c);
            }

            // Equaliser pass; its memory runs on across the change of coefficients.
            for (std::size_t i = 0; i < n; ++i) {
                store_group<G>(x + i * stride, biquad_step(eq, load_group<G>(x + i * stride), s1, s2));
            }
            for (int l = 0; l < G; ++l) {
                detector_state[2 * (c0 + l)] = lane(d1, l);
                detector_state[2 * (c0 + l) + 1] = lane(d2, l);
                eq_state[2 * (c0 + l)] = lane(s1, l);
                eq_state[2 * (c0 + l) + 1] = lane(s2, l);
            }
        });
}

}  // namespace ondra
