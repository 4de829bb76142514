#pragma once

#include "effects/effect.hpp"
#include "effects/blocks/biquad.hpp"
#include "effects/state.hpp"

namespace ondra {

// Broadband compressor keyed by the high band: a fixed highpass (Q 1/sqrt(2))
// feeds a peak envelope follower, and while that envelope is above the
// threshold the whole unfiltered sample is turned down by the compressor gain,
// scaled by `amount`. Computed sample by sample.
// The keys of `deesser`: amount and ratio plain factors, times in ms, threshold in dB, sidechain frequency in Hz.
struct DeEsserParams {
    float amount;
    float release_ms;
    float attack_ms;
    float ratio;
    float threshold_db;
    float frequency_hz;
};

class DeEsserEffect final : public Effect {
public:
    // amount clamped to [0, 1], ratio floored at 1 (NaN becomes 1),
    // frequency_hz clamped to [5, max(5, 0.499 * sample_rate)]; sample_rate in
    // Hz (>= 1).
    DeEsserEffect(const DeEsserParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    BiquadCoefficients sidechain;
    float threshold;      // linear amplitude T
    float ratio;          // compression ratio R, at least 1
    float attack_coeff;   // one-pole coefficient while the high band rises
    float release_coeff;  // one-pole coefficient otherwise
    float amount;         // share of the reduction applied, in [0, 1]
    BiquadStateBank sidechain_state;  // the highpass section of every channel
    StateBuffer<float> envelopes;        // one per channel, linear amplitude
};

}  // namespace ondra
