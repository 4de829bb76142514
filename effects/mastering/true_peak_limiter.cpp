#include "effects/mastering/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace ondra {

namespace {

constexpr std::size_t kPiece = 1024;  // frames detected per pass over the window
constexpr std::size_t kSpanExtra = 25;  // hold frames beyond the look-ahead (the filter's span + 1)
constexpr std::size_t kLatencyExtra = 23;  // latency frames beyond the look-ahead (the span - 1)
constexpr std::size_t kCentre = Oversampler::kTaps / 2;  // frames from the newest input to the detected time

static_assert(Oversampler::kTaps == 24, "kSpanExtra and kLatencyExtra follow the detector's span");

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
    return 2 * std::max(true_peak_factor(sample_rate), 1);
}

TruePeakLimiter::TruePeakLimiter(const TruePeakLimiterParams& params, int sample_rate, int channels)
    : channels_(channels),
      lookahead_(lookahead_frames(params.lookahead_ms, sample_rate)),
      latency_(lookahead_ + kLatencyExtra),
      ceiling_(std::pow(10.0, clamp_or(params.ceiling_db, -60.0, 0.0, -1.0) / 20.0)),
      release_coeff_(std::exp(-1000.0 / (clamp_or(params.release_ms, 1.0, 10000.0, 100.0) * sample_rate))),
      detector_(detection_factor(sample_rate)),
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
            // The loudest channel's oversampled peak around this frame, the
            // sample itself included (NaN is passed over).
            float peak = 0.0f;
            const float* last = window + (kHistory + j) * width;
            const float* centre = last - kCentre * width;
            for (std::size_t c = 0; c < width; ++c) {
                const float v = detector_.peak_at(last + c, width);
                const float s = std::fabs(centre[c]);
                peak = v > peak ? v : peak;
                peak = s > peak ? s : peak;
            }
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

bool TruePeakLimiter::take_state(Effect& previous) {
    auto* old = dynamic_cast<TruePeakLimiter*>(&previous);
    if (old == nullptr || old->channels_ != channels_ || old->lookahead_ != lookahead_ ||
        old->detector_.factor() != detector_.factor()) {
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
