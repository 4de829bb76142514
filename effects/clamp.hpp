#pragma once

namespace ondra {

// "Below lo becomes lo", written as the comparison itself: a NaN value fails
// it and passes through unchanged (where a floor must also catch NaN, the
// effects use std::max with the floor first instead).
inline float at_least(float v, float lo) { return v < lo ? lo : v; }
inline int at_least(int n, int lo) { return n < lo ? lo : n; }

}  // namespace ondra
