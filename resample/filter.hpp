#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "effects/state.hpp"

namespace ondra {

// How hard the anti-aliasing filter works. Each quality is a passband edge
// and a stopband edge (fractions of the lower of the two Nyquist frequencies)
// and a Kaiser-window attenuation; docs/resampling-and-edits.md lists what
// each measures.
enum class ResampleQuality : int { fast = 0, high = 1, best = 2 };

struct ResampleQualityInfo {
    const char* name;
    double passband;        // least edge of the flat band, fraction of the lower Nyquist
    double stopband;        // start of the rejected band, fraction of the lower Nyquist
    double attenuation_db;  // Kaiser design target for the stopband
    std::uint64_t interpolated_phases;  // phases per input frame of an interpolated table (see below)
};

const ResampleQualityInfo& resample_quality_info(ResampleQuality quality);

// What a filter must do, in cycles per input frame: pass [0, pass] flat,
// reject from `stop` on by attenuation_db. A longer filter than the band needs
// (whole vector blocks) widens the passband, or, for a half-band stage
// (`centred`), narrows the transition around its centre, which then stays
// on the cutoff that makes every other coefficient zero.
struct ResampleBand {
    double pass;
    double stop;
    double attenuation_db;
    std::uint64_t interpolated_phases;
    bool centred = false;
};

// The band of a direct conversion at `quality`: the quality's edges scaled
// to the lower Nyquist frequency.
ResampleBand resample_band(std::int64_t source_rate, std::int64_t target_rate, ResampleQuality quality);

// Input rates from which a resampler is built: the ratio target / source
// reduced to up / down must stay within [1 / kMaxResampleRatio, kMaxResampleRatio]
// (the filter grows with the ratio when decimating).
constexpr std::int64_t kMaxResampleRatio = 256;
constexpr std::int64_t kMaxResampleRate = 1LL << 31;

// The polyphase windowed-sinc filter of one rate conversion, designed in
// double precision and stored as float.
//
// Output frame k sits at input position k * down / up = i + r / up (frames,
// i integer, 0 <= r < up). Its value is the dot product of the `taps()` input
// frames i - left() ... i + right() with the coefficient row of fraction
// r / up: the kernel h(t) = 2 fc sinc(2 fc t) w(t) (t in input frames, fc the
// cutoff in cycles per input frame, w a Kaiser window over |t| < taps / 2, or
// over Kaiser's length for a decimating filter run in lanes: see lanes())
// at t = i + r / up - n for each input frame n, stored in increasing n. Each
// row is scaled to sum to 1, so a constant signal stays constant.
//
// A table of `up` rows is exact. Where it would hold more than kMaxExactTable
// coefficients (say 44101 -> 48000, up = 48000), the table holds P + 1 rows
// at the fractions 0, 1/P, ..., 1 instead, and a position between two rows is
// served by interpolating linearly between their dot products; P is the
// quality's interpolated_phases scaled by the bandwidth (the kernel is
// smoother when decimating), so the interpolation error stays below the
// stopband.
// A filter's coefficient rows (see ResampleFilter), shared by every filter
// of the same design: designing one takes a few milliseconds.
struct ResampleTable {
    StateVector<float> coefficients;
    std::size_t start = 0;  // floats before the first row, for its alignment
    StateVector<int> identity;
};

class ResampleFilter {
public:
    static constexpr std::size_t kMaxExactTable = std::size_t{1} << 20;  // coefficients
    static constexpr int kTapMultiple = 32;  // rows are padded to whole vector blocks
    // An exact table of at most kLaneRows rows of at most kLaneTaps taps runs
    // with output frames in vector lanes (see lanes()).
    static constexpr std::uint64_t kLaneRows = 4;
    static constexpr int kLaneTaps = 320;

    ResampleFilter(std::int64_t source_rate, std::int64_t target_rate, const ResampleBand& band);
    ResampleFilter(const ResampleFilter&) = delete;
    ResampleFilter& operator=(const ResampleFilter&) = delete;

    std::uint64_t up() const { return up_; }
    std::uint64_t down() const { return down_; }
    int taps() const { return taps_; }
    int left() const { return taps_ / 2 - 1; }
    int right() const { return taps_ / 2; }
    bool interpolated() const { return interpolated_; }
    // Whether the filter runs with output frames in vector lanes, where zero
    // taps cost nothing (so a decimating filter's window is Kaiser's length,
    // not the whole padded row). Longer rows keep the 32 partial sums of the
    // other path, whose rounding suits `best`'s float32 floor.
    bool lanes() const { return lanes_; }
    // Rows of the table between fraction 0 and fraction 1 (the last row of an
    // interpolated table, fraction 1, is extra).
    std::uint64_t phases() const { return phases_; }
    const float* row(std::uint64_t r) const {
        return table_->coefficients.data() + table_->start + r * static_cast<std::size_t>(taps_);
    }
    // For a row that is a unit impulse (the output is one input frame: an
    // interpolating half-band's even phase), the tap holding the 1; else -1.
    int identity(std::uint64_t r) const { return table_->identity[r]; }
    const int* identities() const { return table_->identity.data(); }

private:
    std::uint64_t up_;
    std::uint64_t down_;
    int taps_;
    bool interpolated_;
    bool lanes_;
    std::uint64_t phases_;
    // The designed rows: kept, within a bound, for the next filter of the
    // same design (resampling many signals at the same rates designs once).
    std::shared_ptr<const ResampleTable> table_;
};

}  // namespace ondra
