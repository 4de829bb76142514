#pragma once

#include "effects/effect.hpp"

namespace ondra {

// Hard-clips every sample to [-clip_level, clip_level].
class ClipEffect final : public Effect {
public:
    explicit ClipEffect(float threshold);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    // Linear level, at least 0.0001. The sign of the threshold is dropped; a NaN
    // threshold stays NaN, and then every comparison fails and samples pass.
    float clip_level;
};

}  // namespace ondra
