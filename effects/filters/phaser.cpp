#include "effects/filters/phaser.hpp"

#include <algorithm>
#include <cmath>

namespace ondra {

namespace {
int at_least_one(int n) { return n < 1 ? 1 : n; }
// "Below lo becomes lo": a NaN value passes through.
float at_least(float v, float lo) { return v < lo ? lo : v; }
}  // namespace

PhaserEffect::PhaserEffect(int stages_value, float mix_value, float feedback_value,
                           float center_hz_value, float depth_value, float rate_hz_value,
                           int sample_rate_hz, int channels)
    : sample_rate(static_cast<float>(sample_rate_hz)),
      rate_hz(at_least(rate_hz_value, 0.01f)),
      depth(std::clamp(depth_value, 0.0f, 1.0f)),
      center_hz(at_least(center_hz_value, 80.0f)),
      feedback(std::clamp(feedback_value, -1.0f, 1.0f)),
      mix(std::clamp(mix_value, 0.0f, 1.0f)),
      last_outputs(static_cast<std::size_t>(channels), 0.0f),
      stages(at_least_one(stages_value)),
      frame_counter(0) {
    const std::size_t per_channel = 2 * static_cast<std::size_t>(stages);
    allpass_state.resize(static_cast<std::size_t>(channels));
    for (StateVector<float>& memory : allpass_state) {
        memory.assign(per_channel, 0.0f);
    }
}

void PhaserEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                           unsigned) {
    const float fs = sample_rate;
    const float upper = std::max(80.0f, 0.45f * fs);  // highest swept frequency, Hz
    const float lfo_step = rate_hz * 6.2831855f;      // LFO radians per second
    const float sweep = depth * 1.65f;
    const float wet = mix;
    const float dry = 1.0f - mix;
    const float fb = feedback;
    const std::size_t n_stages = static_cast<std::size_t>(stages);
    const std::size_t stride = static_cast<std::size_t>(channels);

    std::size_t start = 0;
    while (start < frames) {
        const std::size_t count = std::min(block_size, frames - start);
        std::uint64_t n = frame_counter;
        float* frame = data + start * stride;
        for (std::size_t k = 0; k < count; ++k, ++n, frame += stride) {
            // The frame number is taken as a float afresh each frame (seconds
            // = n / fs), so beyond 2^24 frames the phase moves in steps.
            const float l = sinf((static_cast<float>(n) / fs) * lfo_step);
            float f = (sweep * ((l + 1.0f) * 0.5f) + 0.35f) * center_hz;  // Hz
            f = std::min(upper, std::max(80.0f, f));
            const float t = tanf((f * 3.1415927f) / fs);
            const float u = (1.0f - t) / std::max(1e-6f, 1.0f + t);
            for (std::size_t c = 0; c < stride; ++c) {
                const float in = frame[c];
                float* memory = allpass_state[c].data();
                float v = last_outputs[c] * fb + in;
                for (std::size_t s = 0; s < n_stages; ++s) {
                    const float y = (v * (-u) + memory[2 * s]) + memory[2 * s + 1] * u;
                    memory[2 * s] = v;
                    memory[2 * s + 1] = y;
                    v = y;
                }
                last_outputs[c] = v;
                frame[c] = v * wet + in * dry;
            }
        }
        frame_counter = n;
        start += count;
    }
}

}  // namespace ondra
