#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/simd.hpp"
#include "effects/state.hpp"

namespace ondra {

// Pieces of a feedback delay network: fixed delay lines read and written a
// block at a time, the attenuation filter that sets a line's decay time by
// frequency, an orthogonal 16 x 16 mixing matrix, and a flush of tiny values.

// Values below 1e-20 in magnitude (-400 dB) become 0, and so does NaN; others
// pass unchanged. Feedback paths pass their state through this: a decaying
// tail then reaches 0 exactly, instead of lingering among the subnormal
// numbers (whose arithmetic is slow on many processors) or circling there for
// ever, as rounding lets a recursive filter do; and a NaN that reaches the
// feedback does not circulate for ever either. No floating-point mode is
// changed. Above the threshold every loop loses energy on each pass, so
// without input every value falls below it in the end.
constexpr float kFlushBelow = 1e-20f;
inline float flush_tiny(float v) { return std::fabs(v) >= kFlushBelow ? v : 0.0f; }
inline f32x4 flush_tiny(f32x4 v) {
    return reinterpret_cast<f32x4>(reinterpret_cast<mask4>(v) & (abs_of(v) >= splat(kFlushBelow)));
}

// Lines of fixed lengths (in samples, each at least 1) stored one after
// another in one buffer. A line of length m gives back each sample m samples
// after it was written: at its current position it holds the sample to read
// now, and the sample written in its place comes back after m frames. Work
// goes a run at a time, at most up to the end of a line's storage (run()),
// in place: the samples of the run are read, then overwritten with the
// line's input for the same frames, and the line moves on (advance()). Up to
// three floats past any line's storage may be read (and ignored), so a
// run's frames can be taken four at a time.
class DelayLines {
public:
    explicit DelayLines(const std::vector<std::size_t>& lengths);

    std::size_t count() const { return lengths_.size(); }
    std::size_t length(std::size_t line) const { return lengths_[line]; }

    // The line's samples from its current position on.
    float* at(std::size_t line) { return samples_.data() + starts_[line] + positions_[line]; }
    // Frames until the end of the line's storage (at least 1).
    std::size_t run(std::size_t line) const { return lengths_[line] - positions_[line]; }
    // Moves the line on by n <= run(line) frames.
    void advance(std::size_t line, std::size_t n) {
        const std::size_t p = positions_[line] + n;
        positions_[line] = p == lengths_[line] ? 0 : p;
    }

    // Takes the newest samples of every line of `previous` (the same number
    // of lines): as many as both lines hold, so that a line of another
    // length continues with the most recent audio it can hold.
    void take_state(const DelayLines& previous);

private:
    std::vector<std::size_t> lengths_;
    std::vector<std::size_t> starts_;
    StateBuffer<float> samples_;
    StateBuffer<std::uint64_t> positions_;
};

// The recent history of a signal in a ring of a power-of-two size: a block is
// appended, then taps read it at any delay of at most `longest` frames (a
// pre-delay, early reflections), the newest block included. The ring's first
// `block` floats are mirrored after its end, so a block read never wraps, and
// three floats more may be read (and ignored), for reads in fours.
class HistoryLine {
public:
    // Room for delays up to `longest` frames with blocks of up to `block` frames.
    HistoryLine(std::size_t longest, std::size_t block);

    // Appends in[0 .. n), n <= block.
    void append(const float* in, std::size_t n);
    // The n samples appended `delay` frames before each of the last block
    // appended (n of them), delay <= longest: contiguous, valid until the
    // next append.
    const float* tap(std::size_t delay, std::size_t n) const {
        return samples_.data() + ((written_ - n - delay) & mask_);
    }

    // Takes the newest samples of `previous`, as many as both rings hold.
    void take_state(const HistoryLine& previous);

private:
    std::size_t mask_;
    std::size_t block_;
    StateBuffer<float> samples_;  // the ring (mask_ + 1 floats), the mirror (block_), 3 more
    std::uint64_t written_ = 0;   // frames appended so far (their count mod the size is the write index)
};

// A line's attenuation filter: a second-order shelf (a cookbook high shelf
// of slope 1, no overshoot) in transposed direct form II,
//   y = b0 x + s1,  s1' = b1 x - a1 y + s2,  s2' = b2 x - a2 y,
// whose gain falls from a low plateau to a high plateau around `f_corner` Hz,
// designed so that a signal circulating through the line (`length` samples
// per pass) decays by 60 dB in `t60_mid` seconds at `f_mid` Hz and in
// `t60_high` seconds at `f_high` Hz (0 < f_mid < f_corner < f_high <
// sample_rate / 2, t60_high <= t60_mid). A second order keeps each plateau
// nearly flat over the octave around its reference frequency. The plateaus
// are found by fixed-point iteration from the two target gains (each gain
// moves its own plateau most); the high plateau is held to at least
// `deepest` times the low one (a deeper shelf's transition reaches down into
// the octave of f_mid; very short decays with strong damping then reach
// f_high's target only as far as that allows), the low one to a decay of at
// most 3 t60_mid, so the gain stays below 1 at every frequency. Computed in
// double.
struct Absorption {
    double b0, b1, b2, a1, a2;
    double gain_at(double omega) const;  // |H| at omega radians per sample
    double dc_gain() const { return (b0 + b1 + b2) / (1.0 + a1 + a2); }
};
Absorption design_absorption(double length, double sample_rate, double t60_mid, double f_mid,
                             double t60_high, double f_high, double f_corner, double deepest);

// The gain per pass of a line of `length` samples that decays by 60 dB in
// `t60` seconds: 10^(-3 length / (sample_rate t60)).
double decay_gain(double length, double sample_rate, double t60);

// (a, b) <- (a + b, a - b), lane by lane.
inline void butterfly(f32x4& a, f32x4& b) {
    const f32x4 sum = a + b;
    b = a - b;
    a = sum;
}

// y = H x for the 8 x 8 Hadamard matrix H (Sylvester's order: entries +-1,
// H[i][j] = (-1)^popcount(i & j)), applied to eight values of each vector
// lane at once (lane l of x[i] is line i's value in frame l): three stages of
// butterflies, no lane is mixed with another. H / sqrt(8) is orthogonal and
// each of its entries has the magnitude 1 / sqrt(8), so each line feeds every
// line equally; the caller folds 1 / sqrt(8) into a factor it applies anyway.
inline void hadamard8(f32x4 (&x)[8]) {
    butterfly(x[0], x[1]);
    butterfly(x[2], x[3]);
    butterfly(x[4], x[5]);
    butterfly(x[6], x[7]);
    butterfly(x[0], x[2]);
    butterfly(x[1], x[3]);
    butterfly(x[4], x[6]);
    butterfly(x[5], x[7]);
    butterfly(x[0], x[4]);
    butterfly(x[1], x[5]);
    butterfly(x[2], x[6]);
    butterfly(x[3], x[7]);
}

}  // namespace ondra
