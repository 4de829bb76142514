#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Downward expander with a hard knee, the mirror of the compressor: where a
// channel's peak envelope lies below the threshold, the level below the
// threshold grows by the ratio (in dB), so quiet passages get quieter. A
// makeup gain then applies to every sample.
class ExpanderEffect final : public Effect {
public:
    ExpanderEffect(int sample_rate, int channels, float threshold_db, float ratio,
                   float attack_ms, float release_ms, float makeup_db);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float threshold;      // linear threshold amplitude, 10^(threshold_db / 20)
    float ratio;          // expansion ratio, at least 1 (NaN stays NaN)
    float attack_coeff;   // one-pole coefficient while the level rises
    float release_coeff;  // one-pole coefficient otherwise
    float makeup_gain;    // linear factor, 10^(makeup_db / 20)
    StateBuffer<float> envelopes;  // peak envelope per channel (linear amplitude), from 0
};

}  // namespace ondra
