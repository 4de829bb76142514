#pragma once

#include <cstddef>

#include "effects/state.hpp"

namespace ondra {

// A real-input FFT of one power-of-two size, in single precision, for fast
// convolution. The complex transform of half the size runs as a Stockham
// radix-4 network (one radix-2 pass when the size is not a power of four) on
// split arrays (real parts in one, imaginary parts in the other), four
// butterflies at a time in vector lanes; the twiddle factors are computed in
// double and rounded to float once, when the transform is built. The order of
// operations is fixed, so a transform gives the same bits on every run.
//
// Spectra are "packed": the N/2 + 1 bins of an N-point real signal stored in
// N/2 real parts and N/2 imaginary parts, the imaginary slot of bin 0 holding
// the real value of bin N/2 (bins 0 and N/2 of a real signal are both real).
// Neither direction normalises: forward() gives 2 X (X the DFT), inverse() of
// a spectrum Y gives N times the signal whose DFT is Y, so
// inverse(forward(x)) = 2 N x. A convolver folds the factor into its filter
// spectra (a power of two: exact).
class RealFft {
public:
    // `size` real samples per transform: a power of two, at least 32.
    explicit RealFft(std::size_t size);

    std::size_t size() const { return size_; }

    // The packed spectrum (times 2) of `size` samples `in` into `re` and `im`
    // (size / 2 floats each). `work` holds `size` floats of scratch; no
    // array may overlap another.
    void forward(const float* in, float* re, float* im, float* work) const;

    // `size` samples into `out`, `size` times the signal whose packed
    // spectrum is (re, im); `re` and `im` are used as scratch and lose their
    // contents. `work` holds `size` floats of scratch.
    void inverse(float* re, float* im, float* out, float* work) const;

private:
    // The complex transform of half_ points from (re0, im0), passing through
    // (re1, im1); the result lands in (re0, im0) when the pass count is even,
    // else in (re1, im1).
    void complex_passes(float* re0, float* im0, float* re1, float* im1) const;
    bool result_in_first() const { return passes_ % 2 == 0; }

    std::size_t size_;
    std::size_t half_;  // points of the complex transform
    int passes_;        // radix-4 passes, plus one radix-2 pass when half_ is not a power of 4
    // Per radix-4 pass, in pass order: for p < m (m = a quarter of the pass's
    // length L), W^p, W^2p and W^3p (W = exp(-2 pi i / L)) as six runs of m
    // floats (re and im of each).
    StateVector<float> twiddles_;
    // W_N^k = exp(-2 pi i k / N) for k < N / 4, re and im runs, for the
    // split between the half-size complex transform and the real spectrum.
    StateVector<float> split_;
};

}  // namespace ondra
