#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Transient shaper without a threshold: per channel a fast peak follower
// (fixed 1 ms attack, 12 ms release) and a slow one (the user's times) run on
// the same rectified signal. Their normalised difference is positive in an
// attack and negative in a decay, and scales a gain bounded to [0.15, 4].
// The keys of `transient_shaper`: the two amounts (plain factors) and the slow follower's times in ms.
struct TransientShaperParams {
    float attack;
    float sustain;
    float attack_ms;
    float release_ms;
};

class TransientShaperEffect final : public Effect {
public:
    TransientShaperEffect(const TransientShaperParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float attack_amount;       // weight of the attack emphasis, -1 .. 2
    float sustain_amount;      // weight of the sustain emphasis, -1 .. 2
    float fast_attack_coeff;   // fixed 1 ms attack
    float fast_release_coeff;  // fixed 12 ms release
    float slow_attack_coeff;   // user attack time
    float slow_release_coeff;  // user release time
    StateBuffer<float> fast_envelopes;  // fast follower per channel (linear amplitude), from 0
    StateBuffer<float> slow_envelopes;  // slow follower per channel (linear amplitude), from 0
};

}  // namespace ondra
