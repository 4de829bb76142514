#pragma once

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/effect.hpp"
#include "effects/simd.hpp"
#include "effects/state.hpp"

namespace ondra {

// The keys of the envelope-driven dynamics types. Levels in dB, times in ms;
// makeup_db serves the compressor and the expander, max_gain_db the upward
// compressor.
struct EnvelopeDynamicsParams {
    float threshold_db;
    float ratio;
    float attack_ms;
    float release_ms;
    float makeup_db;
    float max_gain_db;
};

// A gain law maps a sample and its channel's peak envelope e (linear) to the
// output: acts(e) says where the law changes the sample (a mask over the
// group's lanes), apply(x, e) is the changed sample of one lane (library calls
// such as powf run only there), and output(x) is the last step on every
// sample. Thresholds are linear amplitudes, 10^(threshold_db / 20).

// Hard-knee downward compression: an envelope L dB above the threshold comes
// out L / ratio dB above it, (e / threshold)^(1/ratio - 1); then the makeup
// gain on every sample.
struct CompressionLaw {
    explicit CompressionLaw(const EnvelopeDynamicsParams& p, float ratio)
        : threshold(db_to_gain(p.threshold_db)),
          exponent(1.0f / ratio - 1.0f),
          makeup(db_to_gain(p.makeup_db)) {}

    template <class V>
    auto acts(V e) const { return (e > threshold) && (e > 0.0f); }
    float apply(float x, float e) const { return x * powf(e / threshold, exponent); }
    template <class V>
    V output(V x) const { return x * makeup; }

    float threshold;
    float exponent;
    float makeup;  // linear factor, 10^(makeup_db / 20)
};

// Hard-knee downward expansion: an envelope L dB below the threshold comes
// out L * ratio dB below it, (e / threshold)^(ratio - 1); an envelope of
// exactly 0 (silence) keeps unity gain. Then the makeup gain on every sample.
struct ExpansionLaw {
    explicit ExpansionLaw(const EnvelopeDynamicsParams& p, float ratio)
        : threshold(db_to_gain(p.threshold_db)),
          exponent(ratio - 1.0f),
          makeup(db_to_gain(p.makeup_db)) {}

    template <class V>
    auto acts(V e) const { return (e < threshold) && (e > 0.0f); }
    float apply(float x, float e) const { return x * powf(e / threshold, exponent); }
    template <class V>
    V output(V x) const { return x * makeup; }

    float threshold;
    float exponent;
    float makeup;
};

// Upward compression: an envelope L dB below the threshold is raised by
// L * (ratio - 1) / ratio dB, (threshold / e)^((ratio - 1) / ratio), at most by
// the maximum gain. Silence (an envelope of exactly 0) keeps unity gain; the
// 1e-6 floor bounds the quotient for envelopes just above 0. No makeup.
struct UpwardCompressionLaw {
    explicit UpwardCompressionLaw(const EnvelopeDynamicsParams& p, float ratio)
        : threshold(db_to_gain(p.threshold_db)),
          exponent((ratio - 1.0f) / ratio),
          max_gain(db_to_gain(p.max_gain_db)) {}

    template <class V>
    auto acts(V e) const { return (e > 0.0f) && (e < threshold); }
    float apply(float x, float e) const {
        const float g = powf(threshold / floor_keeping_nan(e, 1e-6f), exponent);
        return x * std::min(g, max_gain);
    }
    template <class V>
    V output(V x) const { return x; }

    float threshold;
    float exponent;
    float max_gain;  // upper bound of the applied linear gain, 10^(max_gain_db / 20)
};

// Detector + gain law: each channel's peak envelope follows |x| on its own
// (no linking), and the law turns envelope and sample into the output.
template <class Law>
class EnvelopeDynamicsEffect final : public Effect {
public:
    // Ratios below 1 count as 1 (NaN stays NaN); times below 0.001 ms count
    // as 0.001 ms; levels are used unclamped.
    EnvelopeDynamicsEffect(const EnvelopeDynamicsParams& params, int sample_rate, int channels)
        : law(params, floor_keeping_nan(params.ratio, 1.0f)),
          attack_coeff(time_coefficient(params.attack_ms, sample_rate)),
          release_coeff(time_coefficient(params.release_ms, sample_rate)),
          envelopes(static_cast<std::size_t>(channels), 0.0f) {}
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    Law law;
    float attack_coeff;   // one-pole coefficient while the level rises
    float release_coeff;  // one-pole coefficient otherwise
    StateBuffer<float> envelopes;  // peak envelope per channel (linear amplitude), from 0
};

using CompressorEffect = EnvelopeDynamicsEffect<CompressionLaw>;
using ExpanderEffect = EnvelopeDynamicsEffect<ExpansionLaw>;
using UpwardCompressorEffect = EnvelopeDynamicsEffect<UpwardCompressionLaw>;

}  // namespace ondra
