#include "effects/mastering/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ondra {

namespace {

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

// An interpolator's weights as [phase][tap] (its factor is even).
template <int Taps>
std::vector<Splat> weights_of(const Oversampler<Taps>& detector) {
    std::vector<Splat> weights(static_cast<std::size_t>(detector.factor() * Taps));
    for (int p = 0; p < detector.factor(); ++p) {
        for (int k = 0; k < Taps; ++k) {
            Splat& w = weights[static_cast<std::size_t>(p * Taps + k)];
            std::fill(w.v, w.v + 8, detector.weight(p, k));
        }
    }
    return weights;
}

// The detectors' weights and where each reads relative to a frame's newest input.
struct DetectorSet {
    const Splat* meter;
    const Splat* wide;
    const Splat* table;
    int meter_phases, wide_phases, table_phases;
    std::size_t centre, meter_shift, table_shift;
};

namespace base_isa {
#define ONDRA_PEAK_LANES 4
#include "effects/mastering/peak_kernel.inc"
#undef ONDRA_PEAK_LANES
}  // namespace base_isa

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRA_PEAK_DISPATCH 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2_isa {
#define ONDRA_PEAK_LANES 8
#include "effects/mastering/peak_kernel.inc"
#undef ONDRA_PEAK_LANES
}  // namespace avx2_isa
#pragma GCC pop_options
#endif

using ChannelRaiser = void (*)(const DetectorSet&, const float*, const std::int32_t*, std::size_t, float*);

// The widest path this processor has; ONDRA_LIMITER_ISA=base keeps to four
// lanes (the test suite checks that both give the same bits).
ChannelRaiser channel_raiser() {
#ifdef ONDRA_PEAK_DISPATCH
    const char* cap = std::getenv("ONDRA_LIMITER_ISA");
    __builtin_cpu_init();
    if ((cap == nullptr || std::string(cap) != "base") && __builtin_cpu_supports("avx2")) {
        return avx2_isa::raise_channel;
    }
#endif
    return base_isa::raise_channel;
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
      meter_weights_(weights_of(meter_detector_)),
      wide_weights_(weights_of(wide_detector_)),
      table_weights_(weights_of(table_detector_)),
      quiet_bound_(std::max({1.0f, meter_detector_.bound(), wide_detector_.bound(), table_detector_.bound()})),
      delay_(latency_ * static_cast<std::size_t>(channels), 0.0f),
      window_(kStride * static_cast<std::size_t>(channels), 0.0f),
      peaks_(kPiece, 0.0f),
      groups_(kStride / 4 + kPiece / 4, 0),
      hold_(lookahead_ + kSpanExtra, 1.0),
      attack_(lookahead_, 1.0) {}

void TruePeakLimiter::process(float* data, std::size_t frames, int channels, std::size_t, unsigned) {
    const std::size_t width = static_cast<std::size_t>(channels);
    float* const window = window_.data();
    float* const line = delay_.data();
    const float* const peaks = peaks_.data();
    for (std::size_t done = 0; done < frames;) {
        const std::size_t piece = std::min(kPiece, frames - done);
        float* const p = data + done * width;
        for (std::size_t c = 0; c < width; ++c) {
            float* const w = window + c * kStride + kHistory;
            for (std::size_t j = 0; j < piece; ++j) {
                w[j] = p[j * width + c];
            }
        }
        detect(piece);
        for (std::size_t j = 0; j < piece; ++j) {
            const float peak = peaks[j];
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
        // Each channel's last kHistory frames become the history of the next piece.
        for (std::size_t c = 0; c < width; ++c) {
            float* const w = window + c * kStride;
            std::copy(w + piece, w + piece + kHistory, w);
        }
        done += piece;
    }
}

void TruePeakLimiter::detect(std::size_t piece) {
    // Four frames at a time, in lanes; the last group may run past the piece
    // into stale window floats, whose peaks are never read.
    const std::size_t groups = (piece + 3) / 4;
    constexpr std::size_t kReach = (kHistory + 3) / 4 + 1;  // blocks of four a group's span touches
    const float* const window = window_.data();
    float* const peaks = peaks_.data();
    std::int32_t* const blocks = groups_.data();  // kStride / 4 blocks of four window floats
    std::int32_t* const busy = blocks + kStride / 4;
    // A group whose span (its frames' inputs, kHistory + 4 frames from 4 g in
    // the window) holds no |sample| m with m * quiet_bound_ >= the target
    // needs no detection: no reading can ask for gain. The magnitudes are
    // compared as the integers of their bits (NaN above all: it is detected).
    const std::size_t block_count = groups + kReach - 1;
    std::fill(blocks, blocks + block_count, 0);
    for (int c = 0; c < channels_; ++c) {
        const float* const w = window + static_cast<std::size_t>(c) * kStride;
        for (std::size_t b = 0; b < block_count; ++b) {
            const mask4 bits = reinterpret_cast<mask4>(load_lanes<4>(w + 4 * b)) & 0x7fffffff;
            const std::int32_t m = std::max(std::max(bits[0], bits[1]), std::max(bits[2], bits[3]));
            blocks[b] = std::max(blocks[b], m);
        }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        std::int32_t m = blocks[g];
        for (std::size_t b = 1; b < kReach; ++b) {
            m = std::max(m, blocks[g + b]);
        }
        float loudest;
        std::memcpy(&loudest, &m, sizeof loudest);
        busy[g] = static_cast<double>(loudest) * quiet_bound_ < ceiling_ ? 0 : 1;
    }
    // Each detector reads the frames centred on the same time, kCentre frames
    // before the newest input; NaN readings are passed over.
    static const ChannelRaiser raise = channel_raiser();
    const DetectorSet set{meter_weights_.data(),
                          wide_weights_.data(),
                          table_weights_.data(),
                          meter_detector_.factor(),
                          wide_detector_.factor(),
                          table_detector_.factor(),
                          kCentre,
                          kCentre - TruePeakInterpolator::kTaps / 2,
                          kCentre - 6};
    std::fill(peaks, peaks + 4 * groups, 0.0f);
    for (int c = 0; c < channels_; ++c) {
        raise(set, window + static_cast<std::size_t>(c) * kStride + kHistory, busy, groups, peaks);
    }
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
    for (std::size_t c = 0; c < width; ++c) {
        const float* const w = old->window_.data() + c * kStride;
        std::copy(w, w + kHistory, window_.data() + c * kStride);
    }
    hold_.copy_from(old->hold_);
    attack_.copy_from(old->attack_);
    released_ = old->released_;
    return true;
}

}  // namespace ondra
