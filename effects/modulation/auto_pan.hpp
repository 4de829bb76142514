#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"

namespace ondra {

// Constant-power placement between channels 0 and 1 swept by a sine LFO
// around the centre. A mono buffer and channels 2 and above are left untouched.
// The keys of `auto_pan`: sweep depth (plain factor) and LFO rate in Hz.
struct AutoPanParams {
    float depth;
    float rate_hz;
};

class AutoPanEffect final : public Effect {
public:
    // depth clamped to [0, 1], rate_hz floored at 0.01 Hz; sample_rate in Hz.
    AutoPanEffect(const AutoPanParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float sample_rate;                // Hz
    float rate_hz;                    // LFO rate, Hz, at least 0.01
    float depth;                      // sweep depth in [0, 1]
    std::uint64_t frame_counter = 0;  // frames processed so far; the LFO time
};

}  // namespace ondra
