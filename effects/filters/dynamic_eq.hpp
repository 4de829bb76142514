#pragma once

#include "effects/effect.hpp"
#include "effects/blocks/biquad.hpp"
#include "effects/state.hpp"

namespace ondra {

// One peaking band whose gain follows the level in that band: a bandpass
// detector feeds a peak envelope follower, and once per block the band's gain
// is set from the envelope's overshoot of the threshold (0 dB at or below it,
// cut_db at twice the threshold or more) and the peaking section is redesigned.
// The output therefore depends on the block size.
// The keys of `dynamic_eq`: times in ms, levels in dB, the band's Q and centre frequency in Hz.
struct DynamicEQParams {
    float release_ms;
    float attack_ms;
    float q;
    float cut_db;
    float threshold_db;
    float frequency_hz;
};

class DynamicEQEffect final : public Effect {
public:
    // q floored at 0.001 (NaN becomes 0.001), frequency_hz stored as
    // requested and clamped where used; sample_rate in Hz (>= 1).
    DynamicEQEffect(const DynamicEQParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float sample_rate;    // Hz
    float frequency_hz;   // requested band centre, Hz (clamped where used)
    float threshold;      // linear amplitude T
    float cut_db;         // band gain at full overshoot, dB
    float q;              // band Q, at least 0.001
    float attack_coeff;   // one-pole coefficient while the band level rises
    float release_coeff;  // one-pole coefficient otherwise
    BiquadCoefficients detector;
    BiquadStateBank detector_state;  // the bandpass detector section of every channel
    BiquadStateBank eq_state;        // the peaking section of every channel
    StateBuffer<float> envelopes;       // one per channel, linear amplitude
};

}  // namespace ondra
