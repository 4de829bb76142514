#pragma once

#include <algorithm>
#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/simd.hpp"

namespace ondra {

// One-pole smoothing coefficient for a time constant of `ms` milliseconds at
// `sample_rate` Hz: exp(-1 / (max(ms, 0.001) * 0.001 * sample_rate)). Times
// below 0.001 ms count as 0.001 ms.
inline float time_coefficient(float ms, int sample_rate) {
    const float clamped = floor_keeping_nan(ms, 0.001f);
    return expf(-1.0f / (clamped * 0.001f * static_cast<float>(sample_rate)));
}

// Switched one-pole step: moves state `s` towards input `u` with coefficient
// `a` (the attack or the release coefficient, chosen by the caller). The same
// step runs on one float or on four channels in vector lanes.
inline float one_pole_step(float u, float s, float a) { return (1.0f - a) * u + a * s; }
inline f32x4 one_pole_step(f32x4 u, f32x4 s, f32x4 a) { return (1.0f - a) * u + a * s; }

// Peak envelope follower: attack while the rectified input rises strictly
// above the envelope, release otherwise (also when equal). Returns the new
// envelope, from which everything downstream is derived.
inline float follow_peak(float x, float envelope, float attack_coeff, float release_coeff) {
    const float u = std::fabs(x);
    const float a = u > envelope ? attack_coeff : release_coeff;
    return one_pole_step(u, envelope, a);
}

// The follower on four channels at once, one per lane.
inline f32x4 follow_peak(f32x4 x, f32x4 envelope, float attack_coeff, float release_coeff) {
    const f32x4 u = abs_of(x);
    const f32x4 a = pick(u > envelope, attack_coeff, release_coeff);
    return one_pole_step(u, envelope, a);
}

}  // namespace ondra
