#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"
#include "effects/modulation/delay.hpp"
#include "effects/state.hpp"

namespace ondra {

// Feedback echo whose channels 0 and 1 exchange their delayed signals, so the
// echoes alternate between them. The delay may be fractional. Runs whole frames
// on the calling thread.
class PingPongDelayEffect final : public Effect {
public:
    // mix clamped to [0, 1], feedback to [-1, 1]; the delay at least 0.001 ms
    // and 1 sample; sample_rate in Hz.
    PingPongDelayEffect(const DelayParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

    // Floats in each channel's line (N).
    std::size_t line_length() const { return line_size; }

private:
    float delay_samples;       // delay in samples, at least 1
    float feedback;            // share of the exchanged echo fed back, in [-1, 1]
    float mix;                 // share of the delayed signal in the output, in [0, 1]
    std::size_t line_size;     // N, floats per line: max(ceil(delay_samples) + 4, 8)
    StateBuffer<float> lines;  // channel c's line at [c * N, (c + 1) * N), zeroed
    std::uint64_t write_pos = 0;  // index every line writes this frame, in [0, N)
    StateBuffer<float> wet;    // scratch: each channel's delayed value of the current frame
};

}  // namespace ondra
