#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Downward compressor with a hard knee: each channel's peak envelope is
// followed on its own, and where it lies above the threshold the sample is
// scaled so that the level above the threshold shrinks by the ratio (in dB).
// A makeup gain then applies to every sample.
class CompressorEffect final : public Effect {
public:
    CompressorEffect(int sample_rate, int channels, float threshold_db, float ratio,
                     float attack_ms, float release_ms, float makeup_db);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float threshold;      // linear threshold amplitude, 10^(threshold_db / 20)
    float ratio;          // compression ratio, at least 1 (NaN stays NaN)
    float attack_coeff;   // one-pole coefficient while the level rises
    float release_coeff;  // one-pole coefficient otherwise
    float makeup_gain;    // linear factor, 10^(makeup_db / 20)
    StateBuffer<float> envelopes;  // peak envelope per channel (linear amplitude), from 0
};

}  // namespace ondra
