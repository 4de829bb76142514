#pragma once

#include "effects/effect.hpp"
#include "effects/blocks/biquad.hpp"
#include "effects/state.hpp"

namespace ondra {

// A biquad of one of the seven kinds, run as a cascade of `stages` identical
// sections on every channel independently.
// The keys of the seven biquad types: sections in series, shelf slope, gain in dB, Q and frequency in Hz.
struct FilterParams {
    int stages;
    float slope;
    float gain_db;
    float q;
    float frequency_hz;
};

class FilterEffect final : public Effect {
public:
    // frequency_hz in Hz (clamped to [5, max(5, 0.499 * sample_rate)]), q and
    // slope floored at 0.001, gain_db in dB, stages floored at 1; sample_rate
    // in Hz (>= 1).
    FilterEffect(FilterKind kind, const FilterParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    BiquadCoefficients coefficients;
    int stages;
    BiquadStateBank sections;  // the memory of every channel's `stages` sections
};

}  // namespace ondra
