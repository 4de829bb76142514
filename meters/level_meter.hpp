#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/blocks/oversampler.hpp"
#include "effects/state.hpp"

namespace ondra {

// The figures of a level meter; -inf where nothing was measured.
struct LevelReadings {
    double integrated_lufs;      // gated integrated loudness (ITU-R BS.1770-4)
    double loudness_range_lu;    // loudness range (EBU Tech 3342)
    double true_peak_dbtp;       // largest |value| of the oversampled signal
    double sample_peak_dbfs;     // largest |sample|
    double max_momentary_lufs;   // loudest 400 ms window (one every 100 ms)
    double max_short_term_lufs;  // loudest 3 s window (one every 100 ms)
};

// Loudness values of gating blocks or short-term windows, kept in 0.01 LU
// bins from -70 LUFS (the absolute gate: lower values are not kept) to
// +30 LUFS (louder values share the top bin). Each bin holds its count and
// the sum of its values' mean-square powers, so means over whole bins are
// exact and memory stays fixed however long the signal; only where a gate or
// a percentile falls inside a bin is the bin's midpoint taken.
class LoudnessHistogram {
public:
    static constexpr double kLowest = -70.0;  // LUFS
    static constexpr double kStep = 0.01;     // LU
    static constexpr int kBins = 10000;

    LoudnessHistogram() : counts_(kBins, 0), sums_(kBins, 0.0) {}

    // Adds a window of mean-square power `power` (weighted sum over channels);
    // values at or below -70 LUFS, and NaN, are not kept.
    void add(double power);

    // The loudness of the mean power of the values more than `gate_lu` below
    // the mean power of all kept values (-inf when none).
    double gated_mean_lufs(double gate_lu) const;

    // The difference between the 95th and 10th percentiles of the values
    // above that relative gate, in LU (-inf when none).
    double percentile_range_lu(double gate_lu) const;

    bool empty() const { return total_ == 0; }

private:
    // The first bin whose values lie above the relative gate.
    int first_kept_bin(double gate_lu) const;
    double midpoint(int bin) const { return kLowest + (bin + 0.5) * kStep; }

    StateVector<std::uint64_t> counts_;
    StateVector<double> sums_;
    std::uint64_t total_ = 0;
};

// Loudness and peak meter of interleaved float32 audio given chunk by chunk
// (ITU-R BS.1770-4, EBU Tech 3341 and 3342). Every result is a function of
// the samples alone, whatever the chunking: the filters run sample by sample
// in double with their state carried over, sums are taken in signal order.
//
// - K-weighting: the recommendation's two sections (a high shelf near 1.7 kHz,
//   a highpass near 38 Hz), designed for any rate from analog prototypes whose
//   bilinear transforms are the tabled 48 kHz coefficients.
// - Mean squares over 100 ms hops (hop k ends at frame (k+1) * rate / 10, whole
//   frames); momentary loudness over the last 4 hops (400 ms), short-term over
//   the last 30 (3 s), both every 100 ms once that much signal has been seen.
// - Integrated: the 400 ms gating blocks above -70 LUFS, then above the
//   relative gate 10 LU under their mean power. Loudness range: the short-term
//   values above -70 LUFS, then above 20 LU under their mean power, from the
//   10th to the 95th percentile.
// - Channel weights: 5 channels are L R C Ls Rs (surrounds 1.41), 6 channels
//   are 5.1 with the LFE (the fourth) left out; every other layout weighs 1.
// - Sample peak and true peak (the signal oversampled by true_peak_factor()),
//   taking the signal as silent before the first and after the last sample.
class LevelMeter {
public:
    // sample_rate in Hz (>= 1), channels >= 1; `loudness` and `true_peak`
    // switch those measurements on (the sample peak is always measured).
    LevelMeter(int sample_rate, int channels, bool loudness = true, bool true_peak = true);

    // Adds `frames` frames of interleaved samples.
    void update(const float* data, std::size_t frames);

    // The figures for everything given so far.
    LevelReadings readings() const;

    std::uint64_t frames() const { return frames_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    int oversampling() const { return oversampler_.factor(); }

private:
    static constexpr int kHopsPerBlock = 4;       // 400 ms
    static constexpr int kHopsPerShortTerm = 30;  // 3 s
    static constexpr int kFilterState = 8;        // per channel: two sections' last inputs and outputs

    void filter_run(const float* data, std::size_t frames);
    void close_hop();
    std::uint64_t hop_end(std::uint64_t hop) const {
        return (hop + 1) * static_cast<std::uint64_t>(sample_rate_) / 10;
    }
    void peak_run(const float* data, std::size_t frames);
    float interpolated_peak(const float* window, std::size_t frames) const;

    int sample_rate_;
    int channels_;
    bool loudness_;
    bool true_peak_;
    std::uint64_t frames_ = 0;

    // K-weighting: shelf then highpass, b0 b1 b2 a1 a2 each; per channel the
    // state of the two direct-form I sections (last inputs and outputs).
    double shelf_[5];
    double highpass_[5];
    StateVector<double> filter_state_;
    StateVector<double> weights_;
    StateVector<double> hop_energy_;  // sum of squares in the hop being filled, per channel

    std::uint64_t hop_ = 0;  // index of the hop being filled
    double recent_power_[kHopsPerShortTerm] = {};  // weighted energies of the last hops (ring)
    std::uint64_t recent_frames_[kHopsPerShortTerm] = {};
    std::uint64_t hops_done_ = 0;
    double max_momentary_ = -1.0;   // largest mean-square power of a 400 ms window (-1: none)
    double max_short_term_ = -1.0;  // of a 3 s window
    LoudnessHistogram blocks_;
    LoudnessHistogram short_terms_;

    // Peaks: largest |sample|, largest interpolated |value|, and per channel the
    // last TruePeakInterpolator::history() samples (channel-major).
    float sample_peak_ = 0.0f;
    float interpolated_peak_ = 0.0f;
    TruePeakInterpolator oversampler_;
    StateVector<float> history_;
    StateVector<float> scratch_;  // one channel's history and chunk, contiguous
};

// -0.691 + 10 log10(power): the loudness of a weighted mean-square power, LUFS.
double power_to_lufs(double power);

}  // namespace ondra
