#pragma once

#include <cstddef>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Amplitude modulation by a sine LFO; the gain swings between 1 - depth and 1.
// Each channel keeps its own phase (all start at 0 and advance alike).
// The keys of `tremolo`: depth (plain factor) and LFO rate in Hz.
struct TremoloParams {
    float depth;
    float rate_hz;
};

class TremoloEffect final : public Effect {
public:
    // depth clamped to [0, 1], rate_hz floored at 0.01 Hz (NaN becomes 0.01);
    // sample_rate in Hz.
    TremoloEffect(const TremoloParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float phase_inc;            // LFO phase advance per sample, radians
    float depth;                // modulation depth in [0, 1]
    StateBuffer<float> phases;  // LFO phase per channel, radians; 0 at construction
};

}  // namespace ondra
