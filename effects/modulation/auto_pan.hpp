#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"

namespace ondra {

// Constant-power placement between channels 0 and 1 swept by a sine LFO
// around the centre. A mono buffer and channels 2 and above are left untouched.
class AutoPanEffect final : public Effect {
public:
    // rate_hz in Hz; depth unclamped.
    AutoPanEffect(int sample_rate, float depth, float rate_hz);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float sample_rate;                // Hz
    float rate_hz;                    // LFO rate, Hz, at least 0.01
    float depth;                      // sweep depth in [0, 1]
    std::uint64_t frame_counter = 0;  // frames processed so far; the LFO time
};

}  // namespace ondra
