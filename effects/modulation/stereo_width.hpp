#pragma once

#include <cstddef>

#include "effects/effect.hpp"

namespace ondra {

// Mid/side scaling of channels 0 and 1: the side signal is multiplied by the
// width (0 gives mono, 1 leaves the pair, more widens it). A mono buffer and
// channels 2 and above are left untouched.
// The keys of `stereo_width`: width, the side gain.
struct StereoWidthParams {
    float width;
};

class StereoWidthEffect final : public Effect {
public:
    StereoWidthEffect(const StereoWidthParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float width;  // side gain, at least 0, no upper limit
};

}  // namespace ondra
