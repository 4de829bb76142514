#include "effects/modulation/rotary_speaker.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/lfo.hpp"
#include "effects/blocks/pan.hpp"
#include "effects/blocks/units.hpp"

namespace ondra {

namespace {

BiquadCoefficients crossover_for(float crossover_hz, float sr) {
    return design_biquad(FilterKind::lowpass, clamp_filter_frequency(crossover_hz, sr),
                         kButterworthQ, 0.0f, 1.0f, sr);
}

}  // namespace

RotarySpeakerEffect::RotarySpeakerEffect(const RotarySpeakerParams& params, int sample_rate,
                                         int channels)
    : horn_inc(phase_increment(floor_replacing_nan(params.rate_hz, 0.01f),
                               static_cast<float>(sample_rate))),
      rotor_inc(phase_increment(floor_replacing_nan(0.62f * params.rate_hz, 0.01f),
                                static_cast<float>(sample_rate))),
      depth(clamp_keeping_nan(params.depth, 0.0f, 1.0f)),
      mix(clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      crossover(crossover_for(params.crossover_hz, static_cast<float>(sample_rate))),
      crossover_state(1, channels) {}

void RotarySpeakerEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                  unsigned) {
    // The phases carry from frame to frame, so the block length cannot change
    // the result: the frames are walked in one run.
    const std::size_t nch = static_cast<std::size_t>(channels);
    const BiquadCoefficients c = crossover;
    const float pan_depth = depth;
    const float wet = mix;
    const float dry_gain = 1.0f - mix;
    float* const s1 = crossover_state.s1_row(0);
    float* const s2 = crossover_state.s2_row(0);
    float horn = horn_phase;
    float rotor = rotor_phase;
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        const PanGains g = pan_gains(sinf(horn) * pan_depth);  // horn pan
        const float horn_level = 0.22f * sinf(kHalfPi + horn) + 0.78f;  // [0.56, 1]
        const float rotor_level = 0.9f + sinf(rotor) * 0.1f;             // [0.8, 1]
        // The horn gain of channels off the pan axis (mono, channels 2 and up):
        // the mean of the two pan gains.
        const float horn_off_axis = ((g.left + g.right) * 0.5f) * horn_level;
        if (nch == 1) {
            const float in = x[0];
            const float y = biquad_step(c, in, s1[0], s2[0]);  // rotor band; in - y the horn band
            x[0] = ((in - y) * horn_off_axis + rotor_level * y) * wet + dry_gain * in;
        } else {
            {
                const float in = x[0];
                const float y = biquad_step(c, in, s1[0], s2[0]);
                x[0] = ((g.left * (in - y)) * horn_level + rotor_level * y) * wet + dry_gain * in;
            }
            {
                const float in = x[1];
                const float y = biquad_step(c, in, s1[1], s2[1]);
                x[1] = (y * rotor_level + ((in - y) * g.right) * horn_level) * wet + in * dry_gain;
            }
            for (std::size_t ch = 2; ch < nch; ++ch) {
                const float in = x[ch];
                const float y = biquad_step(c, in, s1[ch], s2[ch]);
                x[ch] = ((in - y) * horn_off_axis + y * rotor_level) * wet + in * dry_gain;
            }
        }
        horn = advance_phase_wrapped(horn, horn_inc);
        rotor = advance_phase_wrapped(rotor, rotor_inc);
    }
    horn_phase = horn;
    rotor_phase = rotor;
}

// Horn and rotor phases and the crossover memories carry on.
bool RotarySpeakerEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<RotarySpeakerEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    horn_phase = old->horn_phase;
    rotor_phase = old->rotor_phase;
    crossover_state.carry_from(old->crossover_state);
    return true;
}

}  // namespace ondra
