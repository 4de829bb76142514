#pragma once

#include <algorithm>

namespace ondra {

// Floors and clamps of parameters and signals, named for what they do with
// NaN: a comparison with NaN is false, so the way a floor is written decides
// whether a NaN value passes or becomes the floor. Writing the choice into
// the name keeps it visible where the floor is used.

// v, or lo when v is below lo; a NaN v passes through unchanged.
inline float floor_keeping_nan(float v, float lo) { return v < lo ? lo : v; }

// v when v is above lo, else lo; a NaN v becomes lo.
inline float floor_replacing_nan(float v, float lo) { return lo < v ? v : lo; }

// v limited to [lo, hi]; a NaN v passes through unchanged.
inline float clamp_keeping_nan(float v, float lo, float hi) { return std::clamp(v, lo, hi); }

// n, or lo when n is below lo.
inline int at_least(int n, int lo) { return n < lo ? lo : n; }

}  // namespace ondra
