#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Noise gate: a channel's gain fades towards 1 while its peak envelope is at
// or above the threshold and towards the floor gain while it is below, with
// the attack coefficient while opening and the release coefficient otherwise.
// Every channel starts closed.
// The keys of `noise_gate`: levels in dB, times in ms.
struct NoiseGateParams {
    float threshold_db;
    float floor_db;
    float attack_ms;
    float release_ms;
};

class NoiseGateEffect final : public Effect {
public:
    NoiseGateEffect(const NoiseGateParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float threshold;      // linear opening threshold, 10^(threshold_db / 20)
    float floor_gain;     // linear gain of the closed gate, 10^(floor_db / 20)
    float attack_coeff;   // one-pole coefficient while the level or the gain rises
    float release_coeff;  // one-pole coefficient otherwise
    StateBuffer<float> envelopes;  // peak envelope per channel (linear amplitude), from 0
    StateBuffer<float> gains;      // smoothed linear gate gain per channel, from floor_gain
};

}  // namespace ondra
