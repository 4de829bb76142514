#pragma once

#include "effects/effect.hpp"

namespace ondra {

// Scales every sample by a gain given in decibels.
// The keys of `gain`: db in dB.
struct GainParams {
    float db;
};

class GainEffect final : public Effect {
public:
    GainEffect(const GainParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float linear_gain;  // linear factor, 10^(db / 20)
};

}  // namespace ondra
