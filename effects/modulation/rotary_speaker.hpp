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
class RotarySpeakerEffect final : public Effect {
public:
    // crossover_hz and rate_hz in Hz; mix and depth unclamped.
    RotarySpeakerEffect(int sample_rate, int channels, float crossover_hz, float mix, float depth,
                        float rate_hz);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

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
