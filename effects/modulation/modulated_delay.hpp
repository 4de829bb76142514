#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// Chorus, flanger and vibrato: a delay line per channel read at a position
// swept by a sine LFO, each channel's LFO a fixed phase step ahead of the
// previous channel's. All channels share one write position and one frame
// counter; runs whole frames on the calling thread.
// The keys of `chorus`, `flanger` and `vibrato`: feedback and mix (plain factors), LFO rate in Hz, sweep depth and base delay in ms.
struct ModulatedDelayParams {
    float feedback;
    float mix;
    float rate_hz;
    float depth_ms;
    float delay_ms;
};

class ModulatedDelayEffect final : public Effect {
public:
    // Output: the dry/wet mix, or with Output::wet_only the delayed signal
    // alone (mix unused). mix clamped to [0, 1], feedback to [-1, 1], rate_hz
    // floored at 0.01 Hz, delay_ms at 0.001 ms; sample_rate in Hz.
    enum class Output { mixed, wet_only };
    // (The sample rate is taken as a float: the line-length checks try rates
    // no int holds.)
    ModulatedDelayEffect(const ModulatedDelayParams& params, float sample_rate, int channels,
                         Output output);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    // Takes over the running state of an effect of the same class (see Effect).
    bool take_state(Effect& previous) override;

    // Floats in each channel's line (N).
    std::size_t line_length() const { return line_size; }

private:
    template <bool WetOnly>
    void run(float* data, std::size_t frames, std::size_t channels);

    float sample_rate;         // Hz
    float rate_hz;             // LFO rate, Hz, at least 0.01
    float base_delay_samples;  // shortest swept delay for depth >= 0, samples, at least 1
    float depth_samples;       // sweep depth, samples (may be 0 or negative)
    float mix;                 // share of the delayed signal in the output, in [0, 1]
    float feedback;            // share of the delayed signal fed back, in [-1, 1]
    bool wet_only;             // output is the delayed signal alone; mix unused
    float phase_step;          // LFO phase of channel k: k * phase_step radians ahead (pi/2)
    std::size_t line_size;     // N, floats per line, at least 8
    StateBuffer<float> lines;  // channel c's line at [c * N, (c + 1) * N), zeroed
    std::uint64_t write_pos = 0;       // index every line writes this frame, in [0, N)
    std::uint64_t frame_counter = 0;   // frames processed so far; the LFO time
};

}  // namespace ondra
