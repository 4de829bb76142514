#pragma once

#include "effects/effect.hpp"

namespace ondra {

// Hyperbolic-tangent waveshaper, normalised so that full scale stays at full
// scale whenever the drive is at least 1.
// The keys of `distortion`: drive, a plain factor.
struct DistortionParams {
    float drive;
};

class DistortionEffect final : public Effect {
public:
    DistortionEffect(const DistortionParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float drive;       // input factor, at least 0.01 (NaN stays NaN)
    float normaliser;  // tanh(max(1, drive))
};

}  // namespace ondra
