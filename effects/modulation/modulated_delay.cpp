#include "effects/modulation/modulated_delay.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/delay_line.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/lfo.hpp"
#include "effects/blocks/units.hpp"

namespace ondra {

namespace {

constexpr const char* too_long =
    "modulated delay: \"delay_ms\" and \"depth_ms\" are too large for a delay line.";

// Line length N in samples: room for the base delay, the whole sweep (either
// sign) and 10 ms more.
std::size_t line_length_for(float sr, float depth_ms, float delay_ms) {
    return line_length_with_margin(ms_to_samples((std::fabs(depth_ms) + delay_ms) + 10.0f, sr),
                                   too_long);
}

}  // namespace

ModulatedDelayEffect::ModulatedDelayEffect(const ModulatedDelayParams& params, float sample_rate_hz,
                                           int channels, Output output)
    : sample_rate(sample_rate_hz),
      rate_hz(floor_replacing_nan(params.rate_hz, 0.01f)),
      base_delay_samples(floor_replacing_nan(
          ms_to_samples(floor_replacing_nan(params.delay_ms, 0.001f), sample_rate), 1.0f)),
      depth_samples(ms_to_samples(params.depth_ms, sample_rate)),
      mix(clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      feedback(clamp_keeping_nan(params.feedback, -1.0f, 1.0f)),
      wet_only(output == Output::wet_only),
      // Neighbouring channels' LFOs are a quarter cycle apart.
      phase_step(kHalfPi),
      line_size(line_length_for(sample_rate, params.depth_ms,
                                floor_replacing_nan(params.delay_ms, 0.001f))),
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
    const float omega = angular_speed(rate_hz);  // LFO radians per second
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
                const float t = phase_at_frame(counter + k, sr, omega);
                const float wpos = static_cast<float>(wk);
                for (std::size_t j = 0; j < width; ++j) {
                    const float offset = static_cast<float>(j0 + j) * step;  // radians
                    const float s = sinf(offset + t);
                    const float d = floor_replacing_nan(unipolar(s) * depth + base, 1.0f);  // samples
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

// The lines keep their newest samples at their distance behind the shared
// write position, which carries on (wrapped into the new length); the LFO
// carries on from the phase it had reached (see frame_at_same_phase).
bool ModulatedDelayEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<ModulatedDelayEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    write_pos = carry_lines(old->lines, old->line_size, old->write_pos, lines, line_size);
    frame_counter = frame_at_same_phase(old->frame_counter, old->rate_hz, rate_hz);
    return true;
}

}  // namespace ondra
