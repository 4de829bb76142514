#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Feedback echo of a whole number of samples, one independent line per channel.
class DelayEffect final : public Effect {
public:
    // delay_ms: delay in milliseconds; mix and feedback unclamped.
    DelayEffect(int sample_rate, int channels, float mix, float feedback, float delay_ms);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

    // Floats in each channel's line: the delay L in samples.
    std::size_t line_length() const { return length; }

private:
    float feedback;                    // share of the delayed signal fed back, in [-1, 1]
    float mix;                         // share of the delayed signal in the output, in [0, 1]
    std::size_t length;                // L, the delay in samples (at least 1)
    StateBuffer<float> lines;          // channel c's line at [c * L, (c + 1) * L), zeroed
    StateBuffer<std::uint64_t> positions;  // read/write position per channel, in [0, L)
};

}  // namespace ondra
