#include "effects/blocks/fdn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ondra {

namespace {

constexpr double kTwoPiDouble = 6.283185307179586476925286766559;

std::vector<std::size_t> starts_of(const std::vector<std::size_t>& lengths) {
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (std::size_t m : lengths) {
        starts.push_back(total);
        if (m > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float) - total) {
            throw std::length_error("Delay lines too long for any array.");
        }
        total += m;
    }
    starts.push_back(total);
    return starts;
}

// The power of two at least n.
std::size_t ring_size(std::size_t n) {
    std::size_t size = 1;
    while (size < n) {
        if (size > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float) / 2) {
            throw std::length_error("A delay line too long for any array.");
        }
        size *= 2;
    }
    return size;
}

}  // namespace

DelayLines::DelayLines(const std::vector<std::size_t>& lengths)
    : lengths_(lengths),
      starts_(starts_of(lengths)),
      samples_(starts_.back() + 3, 0.0f),  // three floats of margin for reads in fours
      positions_(lengths.size(), 0) {}

void DelayLines::take_state(const DelayLines& previous) {
    for (std::size_t line = 0; line < lengths_.size(); ++line) {
        const std::size_t m = lengths_[line];
        const std::size_t old_m = previous.lengths_[line];
        const std::size_t old_p = previous.positions_[line];
        const float* const old = previous.samples_.data() + previous.starts_[line];
        float* const base = samples_.data() + starts_[line];
        // The sample of age a (a = 1: the last written) goes where the next
        // reads reach it after m - a more frames: index m - a, reads from 0.
        std::fill(base, base + m, 0.0f);
        for (std::size_t a = 1; a <= std::min(m, old_m); ++a) {
            base[m - a] = old[(old_p + old_m - a) % old_m];
        }
        positions_[line] = 0;
    }
}

HistoryLine::HistoryLine(std::size_t longest, std::size_t block)
    : mask_(ring_size(longest + block + 1) - 1),
      block_(block),
      samples_(mask_ + 1 + block + 3, 0.0f) {}  // ring, mirror, and three floats for reads in fours

void HistoryLine::append(const float* in, std::size_t n) {
    const std::size_t size = mask_ + 1;
    float* const ring = samples_.data();
    const std::size_t w = written_ & mask_;
    const std::size_t first = std::min(n, size - w);
    std::memcpy(ring + w, in, first * sizeof(float));
    std::memcpy(ring, in + first, (n - first) * sizeof(float));
    // The mirror of the ring's first block_ floats.
    if (w < block_) {
        std::memcpy(ring + size + w, in, std::min(first, block_ - w) * sizeof(float));
    }
    if (n > first) {
        std::memcpy(ring + size, in + first, std::min(n - first, block_) * sizeof(float));
    }
    written_ += n;
}

void HistoryLine::take_state(const HistoryLine& previous) {
    const std::size_t size = mask_ + 1;
    const std::size_t keep = std::min(size, previous.mask_ + 1);
    float* const ring = samples_.data();
    std::fill(ring, ring + size + block_ + 3, 0.0f);
    for (std::size_t a = 1; a <= keep && a <= previous.written_; ++a) {
        ring[(keep - a) & mask_] = previous.samples_[(previous.written_ - a) & previous.mask_];
    }
    std::copy(ring, ring + block_, ring + size);
    written_ = keep;
}

double decay_gain(double length, double sample_rate, double t60) {
    return std::pow(10.0, -3.0 * length / (sample_rate * t60));
}

double Absorption::gain_at(double omega) const {
    // |B(e^iw)|^2 / |A(e^iw)|^2 for second-order polynomials.
    const double c1 = std::cos(omega), c2 = std::cos(2.0 * omega);
    const double num = b0 * b0 + b1 * b1 + b2 * b2 + 2.0 * (b0 * b1 + b1 * b2) * c1 + 2.0 * b0 * b2 * c2;
    const double den = 1.0 + a1 * a1 + a2 * a2 + 2.0 * (a1 + a1 * a2) * c1 + 2.0 * a2 * c2;
    return std::sqrt(num / den);
}

Absorption design_absorption(double length, double sample_rate, double t60_mid, double f_mid,
                             double t60_high, double f_high, double f_corner, double deepest) {
    const double g_mid = decay_gain(length, sample_rate, t60_mid);
    const double g_high = decay_gain(length, sample_rate, t60_high);
    const double dc_limit = decay_gain(length, sample_rate, 3.0 * t60_mid);
    const double w_mid = kTwoPiDouble * f_mid / sample_rate;
    const double w_high = kTwoPiDouble * f_high / sample_rate;
    const double w0 = kTwoPiDouble * f_corner / sample_rate;
    const double cs = std::cos(w0);
    // The section with plateaus lo (at DC) and hi (at the Nyquist frequency):
    // lo times the cookbook high shelf of gain hi / lo, slope 1.
    auto shelf = [w0, cs](double lo, double hi) {
        const double a = std::sqrt(hi / lo);  // the cookbook's A, 10^(dB / 40)
        const double alpha = std::sin(w0) / 2.0 * std::sqrt(2.0);
        const double root = 2.0 * std::sqrt(a) * alpha;
        const double a0 = (a + 1.0) - (a - 1.0) * cs + root;
        const double b0 = a * ((a + 1.0) + (a - 1.0) * cs + root);
        const double b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cs);
        const double b2 = a * ((a + 1.0) + (a - 1.0) * cs - root);
        const double a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cs);
        const double a2 = (a + 1.0) - (a - 1.0) * cs - root;
        return Absorption{lo * b0 / a0, lo * b1 / a0, lo * b2 / a0, a1 / a0, a2 / a0};
    };
    double lo = g_mid, hi = g_high;
    for (int i = 0; i < 100; ++i) {
        const Absorption f = shelf(lo, hi);
        lo = std::min(lo * g_mid / f.gain_at(w_mid), dc_limit);
        hi = std::min(std::max(hi * g_high / f.gain_at(w_high), deepest * lo), lo);
    }
    return shelf(lo, hi);
}

}  // namespace ondra
