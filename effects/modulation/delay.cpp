#include "effects/modulation/delay.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/delay_line.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {

constexpr const char* too_long = "delay: \"delay_ms\" is too large for a delay line.";

// L in samples: sample_rate * delay_ms / 1000 rounded half away from zero; one
// sample when that is not above 1 (also when it is NaN).
std::size_t delay_length(int sample_rate, float delay_ms) {
    const float rounded = roundf((static_cast<float>(sample_rate) * delay_ms) / 1000.0f);
    if (!(rounded > 1.0f)) {
        return 1;
    }
    return checked_line_length(rounded, too_long);
}

}  // namespace

DelayEffect::DelayEffect(const DelayParams& params, int sample_rate, int channels)
    : feedback(clamp_keeping_nan(params.feedback, -1.0f, 1.0f)),
      mix(clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      length(delay_length(sample_rate, params.delay_ms)),
      lines(lines_size(length, channels, too_long), 0.0f),
      positions(static_cast<std::size_t>(channels), 0) {}

void DelayEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                          unsigned workers) {
    const float fb = feedback;
    const float wet = mix;
    const float dry = 1.0f - mix;
    const std::size_t len = length;
    for_each_channel_block(
        data, frames, channels, block_size, workers,
        [&](int ch, float* x, std::size_t n, std::size_t stride) {
            float* const line = lines.data() + static_cast<std::size_t>(ch) * len;
            std::size_t p = positions[static_cast<std::size_t>(ch)];
            std::size_t k = 0;
            while (k < n) {
                // Up to the end of the line, every position is read and written
                // once, so the stretch has no wrap to test and no sample that
                // depends on another.
                const std::size_t run = std::min(n - k, len - p);
                float* const in = x + k * stride;
                float* const at = line + p;
                for (std::size_t i = 0; i < run; ++i) {
                    const float v = in[i * stride];
                    const float d = at[i];  // written L frames ago
                    in[i * stride] = dry * v + wet * d;
                    at[i] = d * fb + v;
                }
                k += run;
                p += run;
                if (p == len) {
                    p = 0;
                }
            }
            positions[static_cast<std::size_t>(ch)] = p;
        });
}

// Each channel's line keeps its newest min(L, L') samples at their distance
// behind the write position, which carries on (wrapped into the new length):
// the first echoes at the new delay repeat what was played L' frames ago, and
// a longer line reads silence where it has no history yet.
bool DelayEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<DelayEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    const std::size_t channels = std::min(positions.size(), old->positions.size());
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const std::size_t next = old->positions[ch] % length;
        carry_history(old->lines.data() + ch * old->length, old->length, old->positions[ch],
                      lines.data() + ch * length, length, next);
        positions[ch] = next;
    }
    return true;
}

}  // namespace ondra
