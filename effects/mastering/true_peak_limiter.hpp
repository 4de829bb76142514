#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/blocks/moving_window.hpp"
#include "effects/blocks/oversampler.hpp"
#include "effects/effect.hpp"
#include "effects/state.hpp"

namespace ondra {

// A detector weight repeated over the lanes of the widest vector.
struct alignas(32) Splat {
    float v[8];
};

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
// 1. Detection: every input frame's stretch of the signal, oversampled as the
//    meters do (4x up to 48 kHz, 2x above), by three interpolators: the
//    meters' own at the same points (so ondra's meters never read the output
//    above the ceiling), a 48-tap windowed sinc cut off at Nyquist, and the
//    example filter of ITU-R BS.1770-4 Annex 2 at 4x (meters built on that
//    filter or on a full-band one read near-Nyquist content higher than
//    ondra's meter). The loudest reading of any channel, the samples
//    themselves included, is the frame's peak P; its gain requirement is
//    min(1, target / P), the target being 0.3 dB under the ceiling (meters
//    with other filters read heavily limited noise up to 0.27 dB higher).
// 2. Hold: the smallest requirement of the last lookahead + 49 frames, so the
//    gain stays flat over the detectors' span around a peak.
// 3. Release: the held gain may rise only along a one-pole curve of
//    release_ms towards 1; it falls at once.
// 4. Attack: the mean of the last `lookahead` values of that curve. The gain
//    thus ramps down linearly over the look-ahead (no step, no click) and is
//    below every requirement of the frames it covers: being a mean of values
//    each at most the requirement, it is at most the requirement.
//
// Detection runs over a per-channel copy of the input, four (or, with AVX2,
// eight) consecutive frames of one channel in the lanes of a vector, each
// lane doing Oversampler::peak_at's arithmetic in its order, so the readings
// keep their bits. Groups of four frames whose span holds no sample large
// enough for any reading to reach the target (its magnitude times the
// detectors' largest sum of |weights|) skip detection: their requirement is
// 1 either way.
//
// The output is the input delayed by latency() = lookahead + 47 frames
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

    // The widest detector's span (frames) sets the history, the hold and the latency.
    using WideDetector = Oversampler<48>;
    static constexpr std::size_t kSpan = WideDetector::kTaps;

private:
    static constexpr std::size_t kHistory = static_cast<std::size_t>(WideDetector::history());
    static constexpr std::size_t kPiece = 1024;  // frames detected per pass over the window
    // Floats per channel in the window: the history, then the piece, rounded up
    // to whole four-frame groups (the tail is never written and stays 0).
    static constexpr std::size_t kStride = (kHistory + kPiece + 3) / 4 * 4;

    // Fills peaks_[0 .. piece) with each frame's peak P (see above) from the
    // window's channels.
    void detect(std::size_t piece);

    int channels_;
    std::size_t lookahead_;  // frames of the attack ramp
    std::size_t latency_;    // frames the output lags the input
    double ceiling_;         // linear target: the ceiling less the headroom
    double release_coeff_;   // one-pole coefficient of the release
    TruePeakInterpolator meter_detector_;  // what ondra's meters read
    WideDetector wide_detector_;           // cut-off at Nyquist
    Oversampler<12> table_detector_;       // the recommendation's example filter (4x)
    // The detectors' weights ([phase][tap]); detection runs four or eight
    // consecutive frames of one channel in the lanes of a vector.
    std::vector<Splat> meter_weights_;
    std::vector<Splat> wide_weights_;
    std::vector<Splat> table_weights_;
    // An input magnitude m gives no reading above m * quiet_bound_ (the
    // largest detector bound, at least 1 for the samples themselves).
    double quiet_bound_;
    StateBuffer<float> delay_;  // latency_ frames, interleaved: a ring of the input
    std::size_t delay_position_ = 0;
    // Per channel, kStride floats: kHistory frames of history, then the piece in work.
    StateBuffer<float> window_;
    StateBuffer<float> peaks_;           // kPiece frames' peaks P
    StateBuffer<std::int32_t> groups_;   // per four-frame group: the bits of its largest |sample|
    MovingMinimum hold_;
    MovingAverage attack_;
    double released_ = 1.0;  // the release curve's last value
};

}  // namespace ondra
