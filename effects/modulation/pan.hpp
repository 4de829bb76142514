#pragma once

#include <cstddef>

#include "effects/effect.hpp"

namespace ondra {

// Fixed constant-power placement between channels 0 and 1 (each scaled, never
// mixed). A mono buffer and channels 2 and above are left untouched.
// The keys of `pan`: position, -1 (channel 0 only) to 1 (channel 1 only).
struct PanParams {
    float position;
};

class PanEffect final : public Effect {
public:
    PanEffect(const PanParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float position;  // in [-1, 1]: -1 channel 0 only, 1 channel 1 only
};

}  // namespace ondra
