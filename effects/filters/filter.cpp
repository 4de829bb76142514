#include "effects/filters/filter.hpp"

#include <algorithm>

#include "effects/parallel.hpp"

namespace ondra {

namespace {
int at_least_one(int n) { return n < 1 ? 1 : n; }
}  // namespace

FilterEffect::FilterEffect(FilterKind kind, int stages_value, float slope, float gain_db, float q,
                           float frequency_hz, int sample_rate, int channels)
    : stages(at_least_one(stages_value)) {
    const float fs = static_cast<float>(sample_rate);
    // max() with the floor first: a NaN slope or Q becomes the floor.
    const float S = std::max(0.001f, slope);
    const float Q = std::max(0.001f, q);
    coefficients = design_biquad(kind, clamp_filter_frequency(frequency_hz, fs), Q, gain_db, S, fs);
    // Two memory floats per section; the product is formed in size_t so that
    // no stage count can overflow it.
    const std::size_t per_channel = 2 * static_cast<std::size_t>(stages);
    section_state.resize(static_cast<std::size_t>(channels));
    for (StateVector<float>& memory : section_state) {
        memory.assign(per_channel, 0.0f);
    }
}

void FilterEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                           unsigned workers) {
    const BiquadCoefficients c = coefficients;
    const int n_stages = stages;
    for_each_channel_block(
        data, frames, channels, block_size, workers,
        [this, c, n_stages](int ch, float* x, std::size_t n, std::size_t stride) {
            float* memory = section_state[static_cast<std::size_t>(ch)].data();
            // Section by section over the whole block: every sample still
            // passes through sections 0, 1, ... in order with the same
            // arithmetic, and each section's memory stays in registers.
            for (int k = 0; k < n_stages; ++k) {
                float s1 = memory[2 * static_cast<std::size_t>(k)];
                float s2 = memory[2 * static_cast<std::size_t>(k) + 1];
                for (std::size_t i = 0; i < n; ++i) {
                    x[i * stride] = biquad_step(c, x[i * stride], s1, s2);
                }
                memory[2 * static_cast<std::size_t>(k)] = s1;
                memory[2 * static_cast<std::size_t>(k) + 1] = s2;
            }
        });
}

}  // namespace ondra
