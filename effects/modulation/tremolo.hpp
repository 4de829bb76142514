#pragma once

#include <cstddef>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Amplitude modulation by a sine LFO; the gain swings between 1 - depth and 1.
// Each channel keeps its own phase (all start at 0 and advance alike).
class TremoloEffect final : public Effect {
public:
    // rate_hz in Hz; depth unclamped.
    TremoloEffect(int sample_rate, int channels, float depth, float rate_hz);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float phase_inc;            // LFO phase advance per sample, radians
    float depth;                // modulation depth in [0, 1]
    StateBuffer<float> phases;  // LFO phase per channel, radians; 0 at construction
};

}  // namespace ondra
