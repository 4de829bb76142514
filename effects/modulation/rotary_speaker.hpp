#pragma once

#include <cstddef>

#include "effects/effect.hpp"
#include "effects/blocks/biquad.hpp"
#include "effects/state.hpp"

namespace ondra {

// Rotating-speaker simulation: a lowpass crossover splits each channel into a
// rotor band (below) and a horn band (the rest). The horn oscillator pans the
// horn band between channels 0 and 1 and modulates its level; the rotor
// oscillator modulates the rotor band's level. Runs whole frames on the
// calling thread.
// The keys of `rotary_speaker`: crossover and horn rate in Hz, mix and depth (plain factors).
struct RotarySpeakerParams {
    float crossover_hz;
    float mix;
    float depth;
    float rate_hz;
};

class RotarySpeakerEffect final : public Effect {
public:
    // mix and depth clamped to [0, 1], crossover_hz to [5, 0.499 * sample_rate],
    // rate_hz floored at 0.01 Hz (NaN becomes 0.01); sample_rate in Hz.
    RotarySpeakerEffect(const RotarySpeakerParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float horn_inc;           // horn phase advance per sample, radians
    float rotor_inc;          // rotor phase advance per sample, radians
    float depth;              // depth of the horn's pan sweep, in [0, 1]
    float mix;                // share of the processed signal in the output, in [0, 1]
    float horn_phase = 0.0f;  // radians, in [0, 2 pi)
    float rotor_phase = 0.0f; // radians, in [0, 2 pi)
    BiquadCoefficients crossover;    // second-order lowpass, Q 1/sqrt(2)
    BiquadStateBank crossover_state;  // the crossover section of every channel
};

}  // namespace ondra
