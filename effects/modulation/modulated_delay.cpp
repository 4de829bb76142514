#include "effects/modulation/modulated_delay.hpp"

#include <algorithm>
#include <cmath>

#include "effects/modulation/delay_line.hpp"

namespace ondra {

namespace {

constexpr const char* too_long =
    "modulated delay: \"delay_ms\" and \"depth_ms\" are too large for a delay line.";

// Line length N in samples: room for the base delay, the whole sweep (either
// sign) and 10 ms more, rounded up, plus 4; at least 8 (also when NaN).
std::size_t line_length_for(float sr, float depth_ms, float delay_ms) {
    const float m = (sr * ((std::fabs(depth_ms) + delay_ms) + 10.0f)) / 1000.0f;
    float n = ceilf(m) + 4.0f;
    if (!(n > 8.0f)) {
        n = 8.0f;
    }
    return checked_line_length(n, too_long);
}

float base_delay_for(float sr, float delay_ms) {
    const float samples = (sr * delay_ms) / 1000.0f;
    return samples > 1.0f ? samples : 1.0f;
}

}  // namespace

ModulatedDelayEffect::ModulatedDelayEffect(float sr, int channels, float delay_ms, float depth_ms,
                                           float rate, float mix_value, float feedback_value,
                                           bool wet, float phase_step_value)
    : sample_rate(sr),
      rate_hz(std::max(0.01f, rate)),
      base_delay_samples(base_delay_for(sr, std::max(0.001f, delay_ms))),
      depth_samples((sr * depth_ms) / 1000.0f),
      mix(std::clamp(mix_value, 0.0f, 1.0f)),
      feedback(std::clamp(feedback_value, -1.0f, 1.0f)),
      wet_only(wet),
      phase_step(phase_step_value),
      line_size(line_length_for(sr, depth_ms, std::max(0.001f, delay_ms))),
      lines(lines_size(line_size, channels, too_long), 0.0f) {}

void ModulatedDelayEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                   unsigned) {
    // Every block of frames continues where the previous one ended, so the
    // block length cannot change the result: the frames are walked in one run.
    if (wet_only) {
        run<true>(data, frames, static_cast<std::size_t>(channels));
    } else {
        run<false>(data, frames, static_cast<std::size_t>(channels));
    }
}

template <bool WetOnly>
void ModulatedDelayEffect::run(float* data, std::size_t frames, std::size_t nch) {
    const std::size_t n = line_size;
    const float sr = sample_rate;
    const float omega = rate_hz * 6.2831855f;  // LFO speed, radians per second
    const float base = base_delay_samples;
    const float depth = depth_samples;
    const float m = mix;
    const float dry_gain = 1.0f - mix;
    const float fb = feedback;
    const float step = phase_step;
    float* const line0 = lines.data();
    std::uint64_t w = write_pos;
    std::uint64_t counter = frame_counter;

    // Frames go in chunks: first every read position of the chunk (the LFO
    // needs only the frame count, never the lines, so these sines and index
    // computations are independent of each other and overlap), then the reads
    // and writes in frame order. Each channel reads and writes only its own
    // line, and reads it before writing it, so every read of a frame precedes
    // the write it could see.
    constexpr std::size_t kTaps = 512;
    LineTap taps[kTaps];
    const std::size_t chunk = nch <= kTaps ? kTaps / nch : 1;
    std::size_t f = 0;
    while (f < frames) {
        const std::size_t count = std::min(chunk, frames - f);
        // Channels beyond kTaps (only with more than 512 channels) go in
        // slices of kTaps per frame.
        for (std::size_t j0 = 0; j0 < nch; j0 += kTaps) {
            const std::size_t width = std::min(kTaps, nch - j0);
            std::uint64_t wk = w;
            for (std::size_t k = 0; k < count; ++k) {
                // LFO time from the frame count each frame, not accumulated (radians).
                const float t = (static_cast<float>(counter + k) / sr) * omega;
                const float wpos = static_cast<float>(wk);
                for (std::size_t j = 0; j < width; ++j) {
                    const float offset = static_cast<float>(j0 + j) * step;  // radians
                    const float s = sinf(offset + t);
                    float d = ((s + 1.0f) * 0.5f) * depth + base;  // delay, samples
                    if (!(d > 1.0f)) {
                        d = 1.0f;
                    }
                    taps[k * width + j] = line_tap(n, wpos - d);
                }
                if (++wk == n) {
                    wk = 0;
                }
            }
            wk = w;
            for (std::size_t k = 0; k < count; ++k) {
                float* const x = data + (f + k) * nch + j0;
                for (std::size_t j = 0; j < width; ++j) {
                    float* const line = line0 + (j0 + j) * n;
                    const float dry = x[j];
                    const float wet = read_tap(line, taps[k * width + j]);
                    if constexpr (WetOnly) {
                        x[j] = wet;
                    } else {
                        x[j] = m * wet + dry_gain * dry;
                    }
                    line[wk] = wet * fb + dry;
                }
                if (++wk == n) {
                    wk = 0;
                }
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (++w == n) {
                w = 0;
            }
        }
        counter += count;
        f += count;
    }
    write_pos = w;
    frame_counter = counter;
}

}  // namespace ondra
