#pragma once

#include <cmath>

namespace ondra {

// The single-precision constants every effect uses, spelled once. Each is the
// float nearest to the exact value.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kQuarterPi = 0.7853982f;
constexpr float kButterworthQ = 0.70710677f;  // 1/sqrt(2): a second-order section without peaking

// Linear amplitude factor of a level in decibels: 10^(db / 20), unclamped
// (a huge level gives inf, a tiny one 0, NaN stays NaN).
inline float db_to_gain(float db) { return powf(10.0f, db / 20.0f); }

// Samples in `ms` milliseconds at `sample_rate` Hz: (sample_rate * ms) / 1000,
// fractional and unclamped.
inline float ms_to_samples(float ms, float sample_rate) { return (sample_rate * ms) / 1000.0f; }

}  // namespace ondra
