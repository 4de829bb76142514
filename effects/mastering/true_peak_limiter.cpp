#include "effects/mastering/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace ondra {

namespace {

constexpr std::size_t kPiece = 1024;  // frames detected per pass over the window
constexpr std::size_t kSpan = TruePeakLimiter::kSpan;
constexpr std::size_t kSpanExtra = kSpan + 1;     // hold frames beyond the look-ahead
constexpr std::size_t kLatencyExtra = kSpan - 1;  // latency frames beyond the look-ahead
constexpr std::size_t kCentre = kSpan / 2;        // frames from the newest input to the detected time

// ITU-R BS.1770-4 Annex 2: the example 48-tap interpolating filter for 4x
// oversampling, as four phases of 12 taps (phases 2 and 3 are 1 and 0 reversed).
constexpr double kAnnex2[4 * 12] = {
    0.0017089843750,  0.0109863281250,  -0.0196533203125, 0.0332031250000,
    -0.0594482421875, 0.1373291015625,  0.9721679687500,  -0.1022949218750,
    0.0476074218750,  -0.0266113281250, 0.0148925781250,  -0.0083007812500,
    -0.0291748046875, 0.0292968750000,  -0.0517578125000, 0.0891113281250,
    -0.1665039062500, 0.4650878906250,  0.7797851562500,  -0.2003173828125,
    0.1015625000000,  -0.0582275390625, 0.0330810546875,  -0.0189208984375,
    -0.0189208984375, 0.0330810546875,  -0.0582275390625, 0.1015625000000,
    -0.2003173828125, 0.7797851562500,  0.4650878906250,  -0.1665039062500,
    0.0891113281250,  -0.0517578125000, 0.0292968750000,  -0.0291748046875,
    -0.0083007812500, 0.0148925781250,  -0.0266113281250, 0.0476074218750,
    -0.1022949218750, 0.9721679687500,  0.1373291015625,  -0.0594482421875,
    0.0332031250000,  -0.0196533203125, 0.0109863281250,  0.0017089843750,
};
// The limiter aims this far below the ceiling (dB): on full-band noise limited
// by 10 dB or more, and on tone bursts near a third of the sample rate, meters
// with other interpolation filters (libebur128) read the output up to 0.27 dB
// above what the detectors see.
constexpr double kHeadroomDb = 0.3;
constexpr double kWideCutoff = 1.0;
constexpr double kWideBeta = 8.0;

// v limited to [lo, hi]; NaN becomes `fallback`.
double clamp_or(float v, double lo, double hi, double fallback) {
    return std::isnan(v) ? fallback : v < lo ? lo : v > hi ? hi : static_cast<double>(v);
}

std::size_t lookahead_frames(float lookahead_ms, int sample_rate) {
    const double ms = clamp_or(lookahead_ms, 0.1, 20.0, 1.5);
    const double frames = std::round(ms * sample_rate / 1000.0);
    return frames < 1.0 ? 1 : static_cast<std::size_t>(frames);
}

}  // namespace

int TruePeakLimiter::detection_factor(int sample_rate) {
    return std::max(true_peak_factor(sample_rate), 2);
}

TruePeakLimiter::TruePeakLimiter(const TruePeakLimiterParams& params, int sample_rate, int channels)
    : channels_(channels),
      lookahead_(lookahead_frames(params.lookahead_ms, sample_rate)),
      latency_(lookahead_ + kLatencyExtra),
      ceiling_(std::pow(10.0, (clamp_or(params.ceiling_db, -60.0, 0.0, -1.0) - kHeadroomDb) / 20.0)),
      release_coeff_(std::exp(-1000.0 / (clamp_or(params.release_ms, 1.0, 10000.0, 100.0) * sample_rate))),
      meter_detector_(detection_factor(sample_rate), kTruePeakCutoff, kTruePeakBeta),
      wide_detector_(detection_factor(sample_rate), kWideCutoff, kWideBeta),
      table_detector_(4, kAnnex2),
      delay_(latency_ * static_cast<std::size_t>(channels), 0.0f),
      window_((kHistory + kPiece) * static_cast<std::size_t>(channels), 0.0f),
      hold_(lookahead_ + kSpanExtra, 1.0),
      attack_(lookahead_, 1.0) {}

void TruePeakLimiter::process(float* data, std::size_t frames, int channels, std::size_t, unsigned) {
    const std::size_t width = static_cast<std::size_t>(channels);
    float* const window = window_.data();
    float* const line = delay_.data();
    for (std::size_t done = 0; done < frames;) {
        const std::size_t piece = std::min(kPiece, frames - done);
        float* const p = data + done * width;
        std::copy(p, p + piece * width, window + kHistory * width);
        for (std::size_t j = 0; j < piece; ++j) {
            const float peak = detect(window + (kHistory + j) * width, width);
            const double need = peak > ceiling_ ? ceiling_ / peak : 1.0;
            const double held = hold_.push(need);
            const double curve = release_coeff_ * released_ + (1.0 - release_coeff_);
            released_ = held < curve ? held : curve;
            const double gain = attack_.push(released_);
            float* const slot = line + delay_position_ * width;
            float* const frame = p + j * width;
            for (std::size_t c = 0; c < width; ++c) {
                const float x = frame[c];
                frame[c] = static_cast<float>(gain * static_cast<double>(slot[c]));
                slot[c] = x;
            }
            delay_position_ = delay_position_ + 1 == latency_ ? 0 : delay_position_ + 1;
        }
        // The last kHistory frames become the history of the next piece.
        std::copy(window + piece * width, window + (piece + kHistory) * width, window);
        done += piece;
    }
}

float TruePeakLimiter::detect(const float* last, std::size_t width) const {
    // Each detector reads the frames centred on the same time, kCentre frames
    // before the newest input; NaN readings are passed over.
    constexpr std::size_t meter_shift = kCentre - TruePeakInterpolator::kTaps / 2;
    constexpr std::size_t table_shift = kCentre - 6;
    float peak = 0.0f;
    for (std::size_t c = 0; c < width; ++c) {
        const float readings[4] = {
            std::fabs(*(last + c - kCentre * width)),
            meter_detector_.peak_at(last + c - meter_shift * width, width),
            wide_detector_.peak_at(last + c, width),
            table_detector_.peak_at(last + c - table_shift * width, width),
        };
        for (const float v : readings) {
            peak = v > peak ? v : peak;
        }
    }
    return peak;
}

bool TruePeakLimiter::take_state(Effect& previous) {
    auto* old = dynamic_cast<TruePeakLimiter*>(&previous);
    if (old == nullptr || old->channels_ != channels_ || old->lookahead_ != lookahead_ ||
        old->wide_detector_.factor() != wide_detector_.factor()) {
        return false;
    }
    const std::size_t width = static_cast<std::size_t>(channels_);
    std::copy(old->delay_.data(), old->delay_.data() + latency_ * width, delay_.data());
    delay_position_ = old->delay_position_;
    std::copy(old->window_.data(), old->window_.data() + kHistory * width, window_.data());
    hold_.copy_from(old->hold_);
    attack_.copy_from(old->attack_);
    released_ = old->released_;
    return true;
}

}  // namespace ondra
