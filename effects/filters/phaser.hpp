#pragma once

#include <cstdint>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// A chain of first-order all-pass stages whose break frequency a sine LFO
// sweeps, with feedback from the chain's output to its input and a wet/dry
// mix. One LFO value and one tangent per frame serve all channels, so the
// effect walks whole frames on the calling thread (workers are ignored).
// The keys of `phaser`: all-pass stages, mix, feedback and depth (plain factors), sweep centre and LFO rate in Hz.
struct PhaserParams {
    int stages;
    float mix;
    float feedback;
    float center_hz;
    float depth;
    float rate_hz;
};

class PhaserEffect final : public Effect {
public:
    // mix, feedback and depth clamped to their ranges, center_hz (Hz) to at
    // least 80, rate_hz (Hz) to at least 0.01, stages to at least 1;
    // sample_rate in Hz (>= 1).
    PhaserEffect(const PhaserParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

private:
    float sample_rate;  // Hz
    float rate_hz;      // LFO rate, Hz
    float depth;        // sweep depth, 0..1
    float center_hz;    // sweep centre, Hz
    float feedback;     // share of the chain output fed back, -1..1
    float mix;          // share of the chain output in the result, 0..1
    int stages;         // all-pass stages per channel, at least 1
    template <int G>
    void run_chains(const float* coefficients, std::size_t count, float* frames, std::size_t stride,
                    std::size_t group);

    // All-pass memories, laid out by group of four channels so that a group
    // loads as vector lanes: for channel c = 4g + l and stage s, the previous
    // input x1 at [((g * stages + s) * 2) * 4 + l] and the previous output y1
    // four floats further.
    StateBuffer<float> allpass_state;
    // Chain output of each channel's previous frame, by channel (padded to a
    // whole group).
    StateBuffer<float> last_outputs;
    std::uint64_t frame_counter;  // frames processed since construction
};

}  // namespace ondra
