#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/blocks/biquad.hpp"
#include "effects/effect.hpp"
#include "effects/simd.hpp"

namespace ondra {

// The keys of `reverb`.
struct ReverbParams {
    float decay_s;      // RT60 at 1 kHz, seconds: 0.1 to 20
    float damping;      // RT60 at 8 kHz = (1 - damping) x RT60 at 1 kHz: 0 to 0.9
    float size;         // line lengths (echo spacing) relative to a medium room: 0.25 to 2
    float diffusion;    // input diffusion (early echo density): 0 to 1
    float predelay_ms;  // before the first reflection: 0 to 500 ms
    float early;        // level of the early reflections: 0 to 1
    float width;        // stereo decorrelation of a pair's tails: 0 (identical) to 1
    float low_cut_hz;   // highpass on the reverb's output; 0: none
    float high_cut_hz;  // lowpass on the reverb's output; 0: none
    float mix;          // share of the reverb in the output, 0 to 1 (wet only at 1)
};

// An algorithmic reverb: a feedback delay network of 8 lines with a Hadamard
// mixing matrix and, on every line, a second-order shelf that sets the decay
// time at 1 kHz and at 8 kHz; before it a pre-delay, a tapped delay of early
// reflections and four allpass diffusers; after it optional low and high
// cuts. Channels stay as they are: channels 0 and 1 (2 and 3, ...) share one
// network fed with their mid, (L + R) / 2, and read out as two decorrelated
// tails; a last odd channel (a mono signal) has a network of its own. The
// wet signal has about unit energy: white noise in gives about its level out
// at mid frequencies (less where damping shortens the decay).
class ReverbEffect final : public Effect {
public:
    ReverbEffect(const ReverbParams& params, int sample_rate, int channels);
    ~ReverbEffect() override;

    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    std::uint64_t ring_frames() const override { return ring_frames_; }
    bool take_state(Effect& previous) override;

    static constexpr int kLines = 8;
    static constexpr int kTaps = 8;       // early reflections per output
    static constexpr int kDiffusers = 4;  // allpasses in series on the input

private:
    struct Unit;
    template <int G>
    void run_unit(Unit& unit, float* data, std::size_t frames, std::size_t stride) const;

    // The design, shared by every unit.
    std::vector<std::size_t> line_lengths_;
    // The lines' absorption shelves, 1 / sqrt(8) of the mixing matrix folded
    // into b0, b1, b2 (lanes: lines 4k .. 4k + 3).
    std::array<f32x4, 2> absorb_b0_, absorb_b1_, absorb_b2_, absorb_a1_, absorb_a2_;
    // The input -> line i, and line i -> tail g (a lone channel: 0), each
    // factor in all four lanes.
    std::array<f32x4, kLines> inject_;
    std::array<std::array<f32x4, kLines>, 2> tap_out_;
    std::vector<std::size_t> diffuser_lengths_;
    float diffuser_gain_;
    std::array<std::array<std::size_t, kTaps>, 2> early_delays_;  // frames after the pre-delay
    std::array<std::array<float, kTaps>, 2> early_gains_;
    std::size_t predelay_;
    bool low_cut_on_, high_cut_on_;
    BiquadCoefficients low_cut_, high_cut_;
    float dry_, wet_;
    float width_same_, width_cross_;  // a pair's tail g: same x own + cross x other
    std::size_t block_;               // frames per inner block: at most every line's length
    std::uint64_t ring_frames_;

    std::vector<std::unique_ptr<Unit>> units_;
};

}  // namespace ondra
