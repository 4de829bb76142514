#include "meters/level_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "effects/simd.hpp"
#include "meters/k_weighting.hpp"

namespace ondra {

namespace {

constexpr double kAbsoluteGate = -70.0;   // LUFS
constexpr double kIntegratedGate = -10.0; // LU under the mean of the blocks above the absolute gate
constexpr double kRangeGate = -20.0;      // LU under the mean of the short-term values above it
constexpr double kLowPercentile = 0.10;
constexpr double kHighPercentile = 0.95;
constexpr double kSurroundWeight = 1.41;
// Frames whose interpolation is skipped together. Small blocks skip more of a
// loud passage (a block is evaluated when its loudest input could reach the
// peak so far): 8 measured 1.7x as fast as 64 on the meter benchmark's
// material, for 8 + 23 reads of the bound check per 8 frames.
constexpr std::size_t kPeakBlock = 8;

double amplitude_db(float peak) {
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak))
                       : -std::numeric_limits<double>::infinity();
}

// |x| when it is larger than `peak`; NaN is passed over.
inline float larger_abs(float peak, float x) {
    const float a = std::fabs(x);
    return a > peak ? a : peak;
}

// The largest |x| of n samples, NaN passed over: four lanes in two
// independent chains (one chain of scalar maxima would wait on each other).
inline float largest_abs(const float* x, std::size_t n) {
    f32x4 a = splat(0.0f);
    f32x4 b = splat(0.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a = max_of(a, abs_of(load_lanes<4>(x + i)));  // max_of(m, v) keeps m where v is NaN
        b = max_of(b, abs_of(load_lanes<4>(x + i + 4)));
    }
    const f32x4 m = max_of(a, b);
    float largest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    for (; i < n; ++i) {
        largest = larger_abs(largest, x[i]);
    }
    return largest;
}

}  // namespace

double power_to_lufs(double power) {
    return power > 0.0 ? -0.691 + 10.0 * std::log10(power) : -std::numeric_limits<double>::infinity();
}

void LoudnessHistogram::add(double power) {
    const double lufs = power_to_lufs(power);
    if (!(lufs > kLowest)) {
        return;
    }
    const double position = std::floor((lufs - kLowest) / kStep);
    const int bin = position < kBins - 1 ? static_cast<int>(position) : kBins - 1;
    counts_[static_cast<std::size_t>(bin)] += 1;
    sums_[static_cast<std::size_t>(bin)] += power;
    total_ += 1;
}

int LoudnessHistogram::first_kept_bin(double gate_lu) const {
    double sum = 0.0;
    for (int i = 0; i < kBins; ++i) {
        sum += sums_[static_cast<std::size_t>(i)];
    }
    const double gate = power_to_lufs(sum / static_cast<double>(total_)) + gate_lu;
    // The bin holding the gate counts as above it when its midpoint is.
    int first = 0;
    while (first < kBins && !(midpoint(first) > gate)) {
        ++first;
    }
    return first;
}

double LoudnessHistogram::gated_mean_lufs(double gate_lu) const {
    if (total_ == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    std::uint64_t count = 0;
    for (int i = first_kept_bin(gate_lu); i < kBins; ++i) {
        sum += sums_[static_cast<std::size_t>(i)];
        count += counts_[static_cast<std::size_t>(i)];
    }
    return count == 0 ? -std::numeric_limits<double>::infinity()
                      : power_to_lufs(sum / static_cast<double>(count));
}

double LoudnessHistogram::percentile_range_lu(double gate_lu) const {
    if (total_ == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    const int first = first_kept_bin(gate_lu);
    std::uint64_t count = 0;
    for (int i = first; i < kBins; ++i) {
        count += counts_[static_cast<std::size_t>(i)];
    }
    if (count == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    // The value of rank round((count - 1) * p) among the kept values, ascending.
    auto value_at = [&](double p) {
        const std::uint64_t rank =
            static_cast<std::uint64_t>(std::llround(static_cast<double>(count - 1) * p));
        std::uint64_t below = 0;
        for (int i = first; i < kBins; ++i) {
            below += counts_[static_cast<std::size_t>(i)];
            if (below > rank) {
                return midpoint(i);
            }
        }
        return midpoint(kBins - 1);
    };
    return value_at(kHighPercentile) - value_at(kLowPercentile);
}

LevelMeter::LevelMeter(int sample_rate, int channels, bool loudness, bool true_peak)
    : sample_rate_(sample_rate),
      channels_(channels),
      loudness_(loudness),
      true_peak_(true_peak),
      filter_state_(loudness ? static_cast<std::size_t>(channels) * kFilterState : 0, 0.0),
      weights_(static_cast<std::size_t>(channels), 1.0),
      hop_energy_(loudness ? static_cast<std::size_t>(channels) : 0, 0.0),
      oversampler_(true_peak ? true_peak_factor(sample_rate) : 1, kTruePeakCutoff, kTruePeakBeta),
      history_(static_cast<std::size_t>(channels) * TruePeakInterpolator::history(), 0.0f) {
    const KWeighting k = k_weighting(sample_rate);
    std::copy(k.shelf, k.shelf + 5, shelf_);
    std::copy(k.highpass, k.highpass + 5, highpass_);
    if (channels == 5) {
        weights_[3] = weights_[4] = kSurroundWeight;
    } else if (channels == 6) {
        weights_[3] = 0.0;
        weights_[4] = weights_[5] = kSurroundWeight;
    }
}

// Two channels' doubles side by side: the same operations on each lane as on
// one double (the build forbids fused multiply-adds), so a channel computed in
// a lane gets the bits it would get alone.
typedef double f64x2 __attribute__((vector_size(16)));

// One sample through a section in direct form I (c: b0 b1 b2 a1 a2; s: the
// last two inputs, then the last two outputs). The feedback runs last, so the
// only dependency from one sample to the next is one multiply and one
// subtraction on the previous output. T is double or f64x2.
template <class T>
static inline T section(const double* c, T x, T* s) {
    const T feed = (c[0] * x + c[1] * s[0]) + c[2] * s[1];
    const T y = (feed - c[4] * s[3]) - c[3] * s[2];
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
}

// The K-weighting of `frames` frames added to the hop's sums of squares:
// channels in pairs (one per lane of an f64x2), the last of an odd count alone.
void LevelMeter::filter_run(const float* data, std::size_t frames) {
    const std::size_t stride = static_cast<std::size_t>(channels_);
    double* state = filter_state_.data();
    double* energy = hop_energy_.data();
    int c = 0;
    for (; c + 1 < channels_; c += 2) {
        f64x2 s[kFilterState];
        for (int j = 0; j < kFilterState; ++j) {
            s[j] = f64x2{state[c * kFilterState + j], state[(c + 1) * kFilterState + j]};
        }
        f64x2 e = {energy[c], energy[c + 1]};
        const float* p = data + c;
        for (std::size_t n = 0; n < frames; ++n, p += stride) {
            const f64x2 x = {static_cast<double>(p[0]), static_cast<double>(p[1])};
            const f64x2 y = section(shelf_, x, s);
            const f64x2 z = section(highpass_, y, s + 4);
            e += z * z;
        }
        for (int j = 0; j < kFilterState; ++j) {
            state[c * kFilterState + j] = s[j][0];
            state[(c + 1) * kFilterState + j] = s[j][1];
        }
        energy[c] = e[0];
        energy[c + 1] = e[1];
    }
    if (c < channels_) {
        double s[kFilterState];
        std::copy(state + c * kFilterState, state + (c + 1) * kFilterState, s);
        double e = energy[c];
        const float* p = data + c;
        for (std::size_t n = 0; n < frames; ++n, p += stride) {
            const double y = section(shelf_, static_cast<double>(*p), s);
            const double z = section(highpass_, y, s + 4);
            e += z * z;
        }
        std::copy(s, s + kFilterState, state + c * kFilterState);
        energy[c] = e;
    }
}


void LevelMeter::close_hop() {
    double power = 0.0;
    for (int c = 0; c < channels_; ++c) {
        power += weights_[static_cast<std::size_t>(c)] * hop_energy_[static_cast<std::size_t>(c)];
        hop_energy_[static_cast<std::size_t>(c)] = 0.0;
    }
    const std::uint64_t start = hop_ == 0 ? 0 : hop_end(hop_ - 1);
    const std::size_t slot = static_cast<std::size_t>(hop_ % kHopsPerShortTerm);
    recent_power_[slot] = power;
    recent_frames_[slot] = hop_end(hop_) - start;
    ++hop_;
    ++hops_done_;
    // The mean power of the last `hops` hops, oldest first (NaN when they hold no frame).
    auto window = [&](int hops) {
        double energy = 0.0;
        std::uint64_t count = 0;
        for (int k = hops; k >= 1; --k) {
            const std::size_t i = static_cast<std::size_t>((hop_ - static_cast<std::uint64_t>(k)) %
                                                           kHopsPerShortTerm);
            energy += recent_power_[i];
            count += recent_frames_[i];
        }
        return count > 0 ? energy / static_cast<double>(count) : std::nan("");
    };
    if (hops_done_ >= kHopsPerBlock) {
        const double block = window(kHopsPerBlock);
        blocks_.add(block);
        if (block > max_momentary_) {
            max_momentary_ = block;
        }
    }
    if (hops_done_ >= kHopsPerShortTerm) {
        const double short_term = window(kHopsPerShortTerm);
        short_terms_.add(short_term);
        if (short_term > max_short_term_) {
            max_short_term_ = short_term;
        }
    }
}

float LevelMeter::interpolated_peak(const float* window, std::size_t frames) const {
    // window: TruePeakInterpolator::history() samples, then `frames` samples; frame j's
    // inputs end at window[history + j].
    constexpr std::size_t h = static_cast<std::size_t>(TruePeakInterpolator::history());
    const float bound = oversampler_.bound();
    float best = interpolated_peak_;
    for (std::size_t start = 0; start < frames; start += kPeakBlock) {
        const std::size_t count = std::min(kPeakBlock, frames - start);
        // No value of this block can exceed the largest input it reads times
        // the interpolator's gain bound: skip it when that is no louder than
        // the peak so far (the result is the same as evaluating it).
        const float largest = largest_abs(window + start, count + h);
        if (!(largest * bound > best)) {
            continue;
        }
        for (std::size_t j = start; j < start + count; ++j) {
            const float v = oversampler_.peak_at(window + h + j, 1);
            best = v > best ? v : best;
        }
    }
    return best;
}

void LevelMeter::peak_run(const float* data, std::size_t frames) {
    const std::size_t stride = static_cast<std::size_t>(channels_);
    sample_peak_ = std::max(sample_peak_, largest_abs(data, frames * stride));
    if (oversampler_.factor() <= 1) {
        return;
    }
    constexpr std::size_t h = static_cast<std::size_t>(TruePeakInterpolator::history());
    if (scratch_.size() < h + frames) {
        scratch_.resize(h + frames);
    }
    for (int c = 0; c < channels_; ++c) {
        float* w = scratch_.data();
        float* keep = history_.data() + static_cast<std::size_t>(c) * h;
        std::copy(keep, keep + h, w);
        for (std::size_t n = 0; n < frames; ++n) {
            w[h + n] = data[n * stride + static_cast<std::size_t>(c)];
        }
        interpolated_peak_ = interpolated_peak(w, frames);
        std::copy(w + frames, w + frames + h, keep);
    }
}

void LevelMeter::update(const float* data, std::size_t frames) {
    // The work goes in pieces of at most 64 Ki frames, so the scratch line stays small.
    constexpr std::size_t kPiece = 65536;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t piece = std::min(kPiece, frames - done);
        const float* p = data + done * static_cast<std::size_t>(channels_);
        if (loudness_) {
            std::size_t start = 0;
            while (start < piece) {
                const std::uint64_t end = hop_end(hop_);
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece - start, end - (frames_ + start)));
                filter_run(p + start * static_cast<std::size_t>(channels_), take);
                start += take;
                // Hops of no frames (rates below 10 Hz) close at once.
                while (frames_ + start == hop_end(hop_)) {
                    close_hop();
                }
            }
        }
        peak_run(p, piece);
        frames_ += piece;
        done += piece;
    }
}

LevelReadings LevelMeter::readings() const {
    const double none = -std::numeric_limits<double>::infinity();
    LevelReadings r{none, none, none, amplitude_db(sample_peak_), none, none};
    if (loudness_) {
        r.integrated_lufs = blocks_.gated_mean_lufs(kIntegratedGate);
        r.loudness_range_lu = short_terms_.percentile_range_lu(kRangeGate);
        if (max_momentary_ >= 0.0) {
            r.max_momentary_lufs = power_to_lufs(max_momentary_);
        }
        if (max_short_term_ >= 0.0) {
            r.max_short_term_lufs = power_to_lufs(max_short_term_);
        }
    }
    if (true_peak_) {
        float peak = std::max(sample_peak_, interpolated_peak_);
        if (oversampler_.factor() > 1) {
            // The interpolation after the last sample: its history followed by silence.
            constexpr std::size_t h = static_cast<std::size_t>(TruePeakInterpolator::history());
            float w[2 * h];
            for (int c = 0; c < channels_; ++c) {
                const float* keep = history_.data() + static_cast<std::size_t>(c) * h;
                std::copy(keep, keep + h, w);
                std::fill(w + h, w + 2 * h, 0.0f);
                for (std::size_t j = 0; j < h; ++j) {
                    const float v = oversampler_.peak_at(w + h + j, 1);
                    peak = v > peak ? v : peak;
                }
            }
        }
        r.true_peak_dbtp = amplitude_db(peak);
    }
    return r;
}

}  // namespace ondra
