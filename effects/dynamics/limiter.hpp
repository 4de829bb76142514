#pragma once

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Peak limiter without look-ahead: per sample, the gain that would bring the
// sample down to the ceiling is smoothed per channel (attack while the gain
// falls, release while it rises or holds), and the result is clamped hard to
// the ceiling, so no output sample exceeds it in magnitude.
// The keys of `limiter`: ceiling in dB, times in ms.
struct LimiterParams {
    float ceiling_db;
    float attack_ms;
    float release_ms;
};

class LimiterEffect final : public Effect {
public:
    LimiterEffect(const LimiterParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float ceiling;        // linear ceiling amplitude, 10^(ceiling_db / 20)
    float attack_coeff;   // one-pole coefficient while the gain falls
    float release_coeff;  // one-pole coefficient while it rises or holds
    StateBuffer<float> gains;  // smoothed linear gain per channel, from 1 (no reduction)
};

}  // namespace ondra
