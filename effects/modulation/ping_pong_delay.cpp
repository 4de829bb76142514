#include "effects/modulation/ping_pong_delay.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/delay_line.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"

namespace ondra {

namespace {

constexpr const char* too_long = "ping_pong_delay: \"delay_ms\" is too large for a delay line.";

// Delay in samples: delay_ms (at least 0.001 ms) at sample_rate Hz, at least 1.
float delay_in_samples(int sample_rate, float delay_ms) {
    const float samples =
        ms_to_samples(floor_replacing_nan(delay_ms, 0.001f), static_cast<float>(sample_rate));
    return floor_replacing_nan(samples, 1.0f);
}

}  // namespace

PingPongDelayEffect::PingPongDelayEffect(const DelayParams& params, int sample_rate, int channels)
    : delay_samples(delay_in_samples(sample_rate, params.delay_ms)),
      feedback(clamp_keeping_nan(params.feedback, -1.0f, 1.0f)),
      mix(clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      line_size(line_length_with_margin(delay_samples, too_long)),
      lines(lines_size(line_size, channels, too_long), 0.0f),
      wet(static_cast<std::size_t>(channels), 0.0f) {}

void PingPongDelayEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                  unsigned) {
    // Every block of frames continues where the previous one ended, so the
    // block length cannot change the result: the frames are walked in one run.
    const std::size_t nch = static_cast<std::size_t>(channels);
    const std::size_t n = line_size;
    const float delay = delay_samples;
    const float fb = feedback;
    const float m = mix;
    const float dry_gain = 1.0f - mix;
    float* const line0 = lines.data();
    float* const wet_of = wet.data();
    // Channels 0 and 1 take each other's echo when there are two or more;
    // every other channel (and a mono buffer's only one) takes its own.
    const std::size_t swap = nch >= 2 ? 2 : 0;
    std::uint64_t w = write_pos;
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        const LineTap tap = line_tap(n, static_cast<float>(w) - delay);
        for (std::size_t j = 0; j < nch; ++j) {
            wet_of[j] = read_tap(line0 + j * n, tap);
        }
        for (std::size_t k = 0; k < nch; ++k) {
            const float src = wet_of[k < swap ? (k ^ 1) : k];
            const float dry = x[k];
            x[k] = m * src + dry_gain * dry;
            line0[k * n + w] = src * fb + dry;
        }
        if (++w == n) {
            w = 0;
        }
    }
    write_pos = w;
}

// The lines keep their newest samples at their distance behind the shared
// write position, which carries on (wrapped into the new length); see
// carry_history.
bool PingPongDelayEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<PingPongDelayEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    write_pos = carry_lines(old->lines, old->line_size, old->write_pos, lines, line_size);
    return true;
}

}  // namespace ondra
