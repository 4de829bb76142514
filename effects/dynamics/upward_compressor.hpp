#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Upward compressor with a hard knee: where a channel's peak envelope lies
// below the threshold, the sample is raised so that the distance below the
// threshold shrinks by the ratio (in dB), by no more than a maximum gain.
// Material at or above the threshold passes unchanged; there is no makeup.
class UpwardCompressorEffect final : public Effect {
public:
    UpwardCompressorEffect(int sample_rate, int channels, float threshold_db, float ratio,
                           float attack_ms, float release_ms, float max_gain_db);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float threshold;      // linear threshold amplitude, 10^(threshold_db / 20)
    float ratio;          // ratio, at least 1 (NaN stays NaN)
    float attack_coeff;   // one-pole coefficient while the level rises
    float release_coeff;  // one-pole coefficient otherwise
    float max_gain;       // upper bound of the applied linear gain, 10^(max_gain_db / 20)
    StateBuffer<float> envelopes;  // peak envelope per channel (linear amplitude), from 0
};

}  // namespace ondra
