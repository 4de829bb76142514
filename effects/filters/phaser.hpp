#pragma once

#include <cstdint>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// A chain of first-order all-pass stages whose break frequency a sine LFO
// sweeps, with feedback from the chain's output to its input and a wet/dry
// mix. One LFO value and one tangent per frame serve all channels, so the
// effect walks whole frames on the calling thread (workers are ignored).
class PhaserEffect final : public Effect {
public:
    // mix, feedback and depth clamped to their ranges, center_hz (Hz) to at
    // least 80, rate_hz (Hz) to at least 0.01, stages to at least 1;
    // sample_rate in Hz (>= 1).
    PhaserEffect(int stages, float mix, float feedback, float center_hz, float depth, float rate_hz,
                 int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;

private:
    float sample_rate;  // Hz
    float rate_hz;      // LFO rate, Hz
    float depth;        // sweep depth, 0..1
    float center_hz;    // sweep centre, Hz
    float feedback;     // share of the chain output fed back, -1..1
    float mix;          // share of the chain output in the result, 0..1
    // Per channel: x1, y1 of stage 0, then of stage 1, and so on.
    StateVector<StateVector<float>> allpass_state;
    StateVector<float> last_outputs;  // chain output of each channel's previous frame
    int stages;
    std::uint64_t frame_counter;  // frames processed since construction
};

}  // namespace ondra
