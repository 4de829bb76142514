#include "effects/modulation/rotary_speaker.hpp"

#include <algorithm>
#include <cmath>

#include "effects/modulation/pan_gains.hpp"

namespace ondra {

namespace {

constexpr float two_pi = 6.2831855f;

// Advances an oscillator phase (radians) and wraps it into [0, 2 pi): one
// subtraction, then the remainder for an increment of several turns.
float advance(float phase, float inc) {
    float p = inc + phase;
    if (p >= two_pi) {
        p -= two_pi;
        if (p >= two_pi) {
            p = fmodf(p, two_pi);
        }
    }
    return p;
}

BiquadCoefficients crossover_for(float crossover_hz, float sr) {
    return design_biquad(FilterKind::lowpass, clamp_filter_frequency(crossover_hz, sr),
                         0.70710677f, 0.0f, 1.0f, sr);
}

}  // namespace

RotarySpeakerEffect::RotarySpeakerEffect(int sample_rate, int channels, float crossover_hz,
                                         float mix_value, float depth_value, float rate_hz)
    : horn_inc((std::max(0.01f, rate_hz) * two_pi) / static_cast<float>(sample_rate)),
      rotor_inc((std::max(0.01f, 0.62f * rate_hz) * two_pi) / static_cast<float>(sample_rate)),
      depth(std::clamp(depth_value, 0.0f, 1.0f)),
      mix(std::clamp(mix_value, 0.0f, 1.0f)),
      crossover(crossover_for(crossover_hz, static_cast<float>(sample_rate))),
      filter_state(2 * static_cast<std::size_t>(channels), 0.0f) {}

void RotarySpeakerEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                  unsigned) {
    // The phases carry from frame to frame, so the block length cannot change
    // the result: the frames are walked in one run.
    const std::size_t nch = static_cast<std::size_t>(channels);
    const BiquadCoefficients c = crossover;
    const float dp = depth;
    const float m = mix;
    const float dry_gain = 1.0f - mix;
    float* const state = filter_state.data();
    float horn = horn_phase;
    float rotor = rotor_phase;
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        const PanGains g = pan_gains(sinf(horn) * dp);            // horn pan
        const float o = 0.22f * sinf(1.5707964f + horn) + 0.78f;  // horn level, [0.56, 1]
        const float J = 0.9f + sinf(rotor) * 0.1f;                // rotor level, [0.8, 1]
        const float K = ((g.left + g.right) * 0.5f) * o;          // horn gain off the pan axis
        if (nch == 1) {
            const float in = x[0];
            const float y = biquad_step(c, in, state[0], state[1]);
            x[0] = ((in - y) * K + J * y) * m + dry_gain * in;
        } else {
            {
                const float in = x[0];
                const float y = biquad_step(c, in, state[0], state[1]);
                x[0] = ((g.left * (in - y)) * o + J * y) * m + dry_gain * in;
            }
            {
                const float in = x[1];
                const float y = biquad_step(c, in, state[2], state[3]);
                x[1] = (y * J + ((in - y) * g.right) * o) * m + in * dry_gain;
            }
            for (std::size_t ch = 2; ch < nch; ++ch) {
                const float in = x[ch];
                const float y = biquad_step(c, in, state[2 * ch], state[2 * ch + 1]);
                x[ch] = ((in - y) * K + y * J) * m + in * dry_gain;
            }
        }
        horn = advance(horn, horn_inc);
        rotor = advance(rotor, rotor_inc);
    }
    horn_phase = horn;
    rotor_phase = rotor;
}

}  // namespace ondra
