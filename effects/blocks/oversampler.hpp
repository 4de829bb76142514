#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "effects/simd.hpp"

namespace ondra {

// Oversampling interpolator for true-peak detection: the values of a
// band-limited signal between its samples, at `factor` points per sample
// period, from a polyphase windowed-sinc FIR.
//
// Design: phase p (0 .. factor-1) of input frame n is the signal at time
// n - kTaps/2 + p/factor (in input samples), computed from the kTaps samples
// x[n - kTaps + 1 .. n] with the weights fc sinc(fc u) kaiser(u / (kTaps/2)),
// u the distance in input samples and fc the cut-off as a fraction of the
// input's Nyquist frequency, each phase scaled to unity gain at DC. The
// meters' design (TruePeakInterpolator below: kTaps = 24, beta 7.5, fc 0.96),
// as one filter at the oversampled rate: flat
// within -0.07/+0.001 dB up to 0.8 x Nyquist (19.2 kHz at 48 kHz), -2 dB at
// 0.9 x, -10.6 dB at Nyquist, images attenuated by at least 33 dB above
// 1.1 x Nyquist and 72 dB above 1.2 x. The cut-off a little below Nyquist
// keeps the images of content near Nyquist from adding to the reading (with
// the cut-off at Nyquist, white noise read up to 0.3 dB above libebur128).
// Callers count the samples themselves as well (the sample peak), so no
// reading is below the sample peak.
// The weights are float; the phases are the lanes of f32x4 vectors and each
// dot product runs in a fixed order, so a value depends only on its kTaps inputs,
// never on how the signal was cut into chunks.
template <int Taps>
class Oversampler {
public:
    static constexpr int kTaps = Taps;  // input samples per output value
    static_assert(Taps % 4 == 0, "the dot products run in four partial sums");

    // factor: 1 (no interpolation: the samples themselves), 2, 4 or 8;
    // cutoff: fraction of the input's Nyquist frequency; beta: the Kaiser
    // window's shape.
    Oversampler(int factor, double cutoff, double beta)
        : factor_(factor), groups_((factor + 3) / 4), beta_(beta) {
        coefficients_.assign(static_cast<std::size_t>(kTaps * groups_), splat(0.0f));
        sum_abs_ = 0.0f;
        if (factor_ <= 1) {
            sum_abs_ = 1.0f;
            return;
        }
        for (int p = 0; p < factor_; ++p) {
            double w[kTaps];
            double total = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                // Tap k weighs x[n - k]; the output time is n - kTaps/2 + p/factor.
                const double u = static_cast<double>(k - kTaps / 2) + static_cast<double>(p) / factor_;
                w[k] = cutoff * sinc(cutoff * u) * kaiser(u / (kTaps / 2.0));
                total += w[k];
            }
            for (int k = 0; k < kTaps; ++k) {
                w[k] /= total;
            }
            set_phase(p, w);
        }
    }

    // An interpolator with given weights: table[p * kTaps + k] weighs
    // x[n - k] in phase p, for `factor` phases (at most 8).
    Oversampler(int factor, const double* table) : factor_(factor), groups_((factor + 3) / 4), beta_(0.0) {
        coefficients_.assign(static_cast<std::size_t>(kTaps * groups_), splat(0.0f));
        sum_abs_ = 0.0f;
        for (int p = 0; p < factor_; ++p) {
            set_phase(p, table + p * kTaps);
        }
    }

    int factor() const { return factor_; }

    // The weight of x[n - tap] in phase `phase` (as peak_at uses it).
    float weight(int phase, int tap) const {
        return coefficients_[static_cast<std::size_t>(tap * groups_ + phase / 4)][phase % 4];
    }

    // Frames of history a caller keeps before the frames it evaluates.
    static constexpr int history() { return kTaps - 1; }

    // An upper bound of |value| over every phase for inputs of magnitude at
    // most 1 (the largest sum of |weights| of a phase), with a margin for the
    // rounding of the float dot product.
    float bound() const { return sum_abs_ * 1.0001f; }

    // The largest |value| over the phases of frame n, whose kTaps inputs are
    // x[-kTaps + 1 .. 0] relative to `last` (x = last[-k], samples `stride`
    // floats apart). NaN inputs give NaN, which callers' comparisons skip.
    float peak_at(const float* last, std::size_t stride) const {
        if (factor_ <= 1) {
            return std::fabs(*last);
        }
        // Partial sums over interleaved taps (four for one group of phases,
        // two per group for two), added in a fixed order at the end: the same
        // bits every time, and independent chains instead of one long one.
        const f32x4* c = coefficients_.data();
        auto tap = [&](int k) {
            return splat(last[-static_cast<std::ptrdiff_t>(static_cast<std::size_t>(k) * stride)]);
        };
        f32x4 a0 = splat(0.0f);
        f32x4 a1 = splat(0.0f);
        if (groups_ == 1) {
            f32x4 p0 = splat(0.0f), p1 = splat(0.0f), p2 = splat(0.0f), p3 = splat(0.0f);
            for (int k = 0; k < kTaps; k += 4) {
                p0 = p0 + c[k] * tap(k);
                p1 = p1 + c[k + 1] * tap(k + 1);
                p2 = p2 + c[k + 2] * tap(k + 2);
                p3 = p3 + c[k + 3] * tap(k + 3);
            }
            a0 = (p0 + p1) + (p2 + p3);
        } else {
            f32x4 p0 = splat(0.0f), p1 = splat(0.0f), q0 = splat(0.0f), q1 = splat(0.0f);
            for (int k = 0; k < kTaps; k += 2) {
                const f32x4 v0 = tap(k);
                const f32x4 v1 = tap(k + 1);
                p0 = p0 + c[2 * k] * v0;
                q0 = q0 + c[2 * k + 1] * v0;
                p1 = p1 + c[2 * k + 2] * v1;
                q1 = q1 + c[2 * k + 3] * v1;
            }
            a0 = p0 + p1;
            a1 = q0 + q1;
        }
        const f32x4 m = max_of(abs_of(a0), abs_of(a1));
        const int used = std::min(factor_, 4);
        float peak = m[0];
        for (int l = 1; l < used; ++l) {
            peak = m[l] > peak || peak != peak ? m[l] : peak;
        }
        return peak;
    }

private:
    void set_phase(int p, const double* w) {
        double abs_total = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const float c = static_cast<float>(w[k]);
            coefficients_[static_cast<std::size_t>(k * groups_ + p / 4)][p % 4] = c;
            abs_total += std::fabs(static_cast<double>(c));
        }
        sum_abs_ = std::max(sum_abs_, static_cast<float>(abs_total));
    }

    static double sinc(double u) {
        if (u == 0.0) {
            return 1.0;
        }
        const double pu = M_PI * u;
        return std::sin(pu) / pu;
    }

    // Modified Bessel function of the first kind, order 0 (power series).
    static double bessel_i0(double x) {
        double term = 1.0;
        double sum = 1.0;
        const double q = x * x / 4.0;
        for (int k = 1; k < 64; ++k) {
            term *= q / (static_cast<double>(k) * static_cast<double>(k));
            sum += term;
            if (term < sum * 1e-17) {
                break;
            }
        }
        return sum;
    }

    // Kaiser window at r in [-1, 1] (0 outside).
    double kaiser(double r) const {
        if (r <= -1.0 || r >= 1.0) {
            return 0.0;
        }
        return bessel_i0(beta_ * std::sqrt(1.0 - r * r)) / bessel_i0(beta_);
    }

    int factor_;
    int groups_;
    double beta_;                        // f32x4 vectors per tap (4 phases each)
    std::vector<f32x4> coefficients_;    // [tap][group], phases in lanes
    float sum_abs_;
};

// The meters' interpolator: 24 taps, cut-off 0.96 x Nyquist, Kaiser beta 7.5.
using TruePeakInterpolator = Oversampler<24>;
constexpr double kTruePeakCutoff = 0.96;
constexpr double kTruePeakBeta = 7.5;

// The interpolation factor of true-peak measurement at `sample_rate` Hz: 4x
// up to 48 kHz (as ITU-R BS.1770-4 Annex 2 describes), 2x below 192 kHz (88.2
// and 96 kHz are read at 176.4 and 192 kHz), and none (the sample peak) from
// 192 kHz on, where the samples already lie that close together.
inline int true_peak_factor(int sample_rate) {
    return sample_rate <= 48000 ? 4 : sample_rate < 192000 ? 2 : 1;
}

}  // namespace ondra
