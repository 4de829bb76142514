#pragma once

#include "effects/effect.hpp"

namespace ondra {

// Hard-clips every sample to [-clip_level, clip_level].
// The keys of `clip`: threshold, a linear amplitude.
struct ClipParams {
    float threshold;
};

class ClipEffect final : public Effect {
public:
    ClipEffect(const ClipParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    // Linear level, at least 0.0001. The sign of the threshold is dropped; a NaN
    // threshold stays NaN, and then every comparison fails and samples pass.
    float clip_level;
};

}  // namespace ondra
