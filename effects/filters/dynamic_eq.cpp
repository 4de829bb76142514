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
    for_each_channel_block(
        data, frames, channels, block_size, workers,
        [this, F, T, overshoot_scale](int ch, float* x, std::size_t n, std::size_t stride) {
            const std::size_t c = static_cast<std::size_t>(ch);

            // Detector pass: measure the band over the whole block (the
            // buffer is only read here).
            const BiquadCoefficients d = detector;
            const float attack = attack_coeff;
            const float release = release_coeff;
            float d1 = detector_state[2 * c];
            float d2 = detector_state[2 * c + 1];
            float e = envelopes[c];
            for (std::size_t i = 0; i < n; ++i) {
                e = follow_peak(biquad_step(d, x[i * stride], d1, d2), e, attack, release);
            }
            detector_state[2 * c] = d1;
            detector_state[2 * c + 1] = d2;
            envelopes[c] = e;

            // The block's band gain in dB, from the envelope after its last
            // frame: linear in the relative overshoot, full cut_db from twice
            // the threshold up.
            float gain_db = 0.0f;
            if (e > T) {
                gain_db = std::min((e - T) / overshoot_scale, 1.0f) * cut_db;
            }

            // Equaliser pass with the peaking section designed for this block;
            // its memory runs on across the change of coefficients.
            const BiquadCoefficients eq = design_biquad(FilterKind::peak_eq, F, std::max(0.001f, q),
                                                        gain_db, 1.0f, sample_rate);
            float s1 = eq_state[2 * c];
            float s2 = eq_state[2 * c + 1];
            for (std::size_t i = 0; i < n; ++i) {
                x[i * stride] = biquad_step(eq, x[i * stride], s1, s2);
            }
            eq_state[2 * c] = s1;
            eq_state[2 * c + 1] = s2;
        });
}

}  // namespace ondra
