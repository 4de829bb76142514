#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/blocks/moving_window.hpp"
#include "effects/blocks/oversampler.hpp"
#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// The keys of `true_peak_limiter`: ceiling in dBTP, times in ms.
struct TruePeakLimiterParams {
    float ceiling_db;
    float lookahead_ms;
    float release_ms;
};

// Look-ahead limiter that holds the true peak of its output at or below the
// ceiling. One gain for all channels (the stereo image stays), computed in
// double:
//
// 1. Detection: every input frame's stretch of the signal oversampled 8x up
//    to 48 kHz, 4x below 192 kHz, 2x above (twice the meters' factor, so the
//    points any 4x meter reads lie near detected ones); the loudest channel's
//    peak P gives the frame's gain requirement min(1, ceiling / P).
// 2. Hold: the smallest requirement of the last lookahead + 25 frames, so the
//    gain stays flat over the interpolation filter's span around a peak.
// 3. Release: the held gain may rise only along a one-pole curve of
//    release_ms towards 1; it falls at once.
// 4. Attack: the mean of the last `lookahead` values of that curve. The gain
//    thus ramps down linearly over the look-ahead (no step, no click) and is
//    below every requirement of the frames it covers: being a mean of values
//    each at most the requirement, it is at most the requirement.
//
// The output is the input delayed by latency() = lookahead + 23 frames
// (lookahead = round(lookahead_ms * rate / 1000), at least 1) times that gain,
// so a signal whose true peak stays below the ceiling comes out as it went in,
// delayed. State carries over between calls: a signal in chunks gives the bits
// of the whole.
class TruePeakLimiter final : public Effect {
public:
    TruePeakLimiter(const TruePeakLimiterParams& params, int sample_rate, int channels);
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    std::size_t latency() const override { return latency_; }
    std::uint64_t ring_frames() const override { return latency_; }
    bool take_state(Effect& previous) override;

    // The detector's oversampling factor at `sample_rate`.
    static int detection_factor(int sample_rate);

private:
    static constexpr std::size_t kHistory = static_cast<std::size_t>(Oversampler::history());

    int channels_;
    std::size_t lookahead_;  // frames of the attack ramp
    std::size_t latency_;    // frames the output lags the input
    double ceiling_;         // linear
    double release_coeff_;   // one-pole coefficient of the release
    Oversampler detector_;
    StateBuffer<float> delay_;  // latency_ frames, interleaved: a ring of the input
    std::size_t delay_position_ = 0;
    StateBuffer<float> window_;  // kHistory frames of history, then the piece in work
    MovingMinimum hold_;
    MovingAverage attack_;
    double released_ = 1.0;  // the release curve's last value
};

}  // namespace ondra
