#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Feedback echo of a whole number of samples, one independent line per channel.
// The keys of `delay` and `ping_pong_delay`: mix and feedback (plain factors), the delay in ms.
struct DelayParams {
    float mix;
    float feedback;
    float delay_ms;
};

class DelayEffect final : public Effect {
public:
    // mix clamped to [0, 1], feedback to [-1, 1]; the delay rounded to whole
    // samples, at least 1; sample_rate in Hz.
    DelayEffect(const DelayParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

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
