#pragma once

#include <type_traits>

#include "effects/simd.hpp"

namespace ondra {

// A second-order section's coefficients, already divided by a0.
struct BiquadCoefficients {
    float b0, b1, b2, a1, a2;
};

enum class FilterKind {
    lowpass = 0,
    highpass = 1,
    bandpass = 2,  // constant 0 dB peak gain
    notch = 3,
    peak_eq = 4,
    low_shelf = 5,  // slope form of the shelf alpha
    high_shelf = 6,
};

// Design frequency in Hz for a requested frequency: at least 5 Hz and at most
// max(0.499 * sample_rate, 5) Hz (a NaN request lands on the upper limit).
float clamp_filter_frequency(float frequency_hz, float sample_rate);

// Audio EQ Cookbook coefficients. `frequency_hz` is used as given (callers
// apply clamp_filter_frequency); q, gain_db and slope are used as given (the
// caller's clamps apply). gain_db only affects peak_eq and the shelves, slope
// only the shelves.
BiquadCoefficients design_biquad(FilterKind kind, float frequency_hz, float q, float gain_db,
                                 float slope, float sample_rate);

// One sample through a section in transposed direct form II; s1 and s2 are the
// section's memory. T is float, or f32x4 for four channels in vector lanes
// (C is then BiquadCoefficients, shared by the lanes, or BiquadLanes).
template <class C, class T>
inline T biquad_step(const C& c, T x, T& s1, T& s2) {
    const T y = c.b0 * x + s1;
    s1 = (c.b1 * x - c.a1 * y) + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

// Coefficients of four sections side by side, one per vector lane (channels
// whose sections differ, such as the dynamic equaliser's).
struct BiquadLanes {
    f32x4 b0, b1, b2, a1, a2;
};

// Per-channel sections of a channel group of G channels (see group_t).
template <int G>
using biquad_group_t = std::conditional_t<G == 1, BiquadCoefficients, BiquadLanes>;

inline void set_lane(BiquadCoefficients& group, int, const BiquadCoefficients& c) { group = c; }
inline void set_lane(BiquadLanes& group, int l, const BiquadCoefficients& c) {
    group.b0[l] = c.b0;
    group.b1[l] = c.b1;
    group.b2[l] = c.b2;
    group.a1[l] = c.a1;
    group.a2[l] = c.a2;
}

}  // namespace ondra
