#pragma once

#include <cstddef>

#include "effects/effect.hpp"

namespace ondra {

// Fixed constant-power placement between channels 0 and 1 (each scaled, never
// mixed). A mono buffer and channels 2 and above are left untouched.
class PanEffect final : public Effect {
public:
    explicit PanEffect(float position);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float position;  // in [-1, 1]: -1 channel 0 only, 1 channel 1 only
};

}  // namespace ondra
