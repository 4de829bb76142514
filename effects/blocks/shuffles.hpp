#pragma once

#include "effects/simd.hpp"

namespace ondra {

// Rearrangements of vector lanes for the blocks that keep different data in
// the lanes (bins of a transform, lines of a network): only moves, no arithmetic.

// The lanes of v in reverse order.
inline f32x4 reversed(f32x4 v) {
#if defined(__SSE2__)
    const __m128 r = reinterpret_cast<__m128>(v);
    return reinterpret_cast<f32x4>(_mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3)));
#else
    return f32x4{v[3], v[2], v[1], v[0]};
#endif
}

// The 4 x 4 matrix whose rows are a, b, c, d, transposed in place.
inline void transpose4(f32x4& a, f32x4& b, f32x4& c, f32x4& d) {
#if defined(__SSE2__)
    __m128 r0 = reinterpret_cast<__m128>(a);
    __m128 r1 = reinterpret_cast<__m128>(b);
    __m128 r2 = reinterpret_cast<__m128>(c);
    __m128 r3 = reinterpret_cast<__m128>(d);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    a = reinterpret_cast<f32x4>(r0);
    b = reinterpret_cast<f32x4>(r1);
    c = reinterpret_cast<f32x4>(r2);
    d = reinterpret_cast<f32x4>(r3);
#else
    const f32x4 x = a, y = b, z = c, w = d;
    a = f32x4{x[0], y[0], z[0], w[0]};
    b = f32x4{x[1], y[1], z[1], w[1]};
    c = f32x4{x[2], y[2], z[2], w[2]};
    d = f32x4{x[3], y[3], z[3], w[3]};
#endif
}

}  // namespace ondra
