#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ondra {

// Four float lanes, one per channel of a channel group. Every operation on a
// vector is the IEEE single-precision operation of the scalar code applied to
// each lane on its own (the build forbids contraction into fused
// multiply-adds), so a channel computed in a lane gets the same bits as one
// computed alone.
typedef float f32x4 __attribute__((vector_size(16)));
typedef std::int32_t mask4 __attribute__((vector_size(16)));  // lane true = all bits set

constexpr int kLanes = 4;

inline f32x4 splat(float v) { return f32x4{v, v, v, v}; }

#if defined(__SSE2__)
// Two floats as one 64-bit move (p need not be 8-byte aligned).
inline __m128 load_pair(const float* p) {
    double bits;
    std::memcpy(&bits, p, sizeof bits);
    return _mm_castpd_ps(_mm_set_sd(bits));
}

inline void store_pair(float* p, __m128 v) {
    const double bits = _mm_cvtsd_f64(_mm_castps_pd(v));
    std::memcpy(p, &bits, sizeof bits);
}
#endif

// The first G lanes from p (samples of adjacent channels); the others are 0.
// Straight register loads: going through a stack temporary would make every
// frame wait for the previous frame's store.
template <int G>
inline f32x4 load_lanes(const float* p) {
#if defined(__SSE2__)
    if constexpr (G == 4) {
        return reinterpret_cast<f32x4>(_mm_loadu_ps(p));
    } else if constexpr (G == 3) {
        return reinterpret_cast<f32x4>(_mm_movelh_ps(load_pair(p), _mm_load_ss(p + 2)));
    } else if constexpr (G == 2) {
        return reinterpret_cast<f32x4>(load_pair(p));
    } else {
        return reinterpret_cast<f32x4>(_mm_load_ss(p));
    }
#else
    f32x4 v = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(&v, p, G * sizeof(float));
    return v;
#endif
}

// Stores the first G lanes to p; memory beyond them is not touched.
template <int G>
inline void store_lanes(float* p, f32x4 v) {
#if defined(__SSE2__)
    const __m128 r = reinterpret_cast<__m128>(v);
    if constexpr (G == 4) {
        _mm_storeu_ps(p, r);
    } else if constexpr (G == 3) {
        store_pair(p, r);
        _mm_store_ss(p + 2, _mm_movehl_ps(r, r));
    } else if constexpr (G == 2) {
        store_pair(p, r);
    } else {
        _mm_store_ss(p, r);
    }
#else
    std::memcpy(p, &v, G * sizeof(float));
#endif
}

// The values of a channel group of G channels: a plain float for a single
// channel (the scalar code is the fastest there), four lanes otherwise. The
// helpers below take either form, so one kernel serves both.
template <int G>
using group_t = std::conditional_t<G == 1, float, f32x4>;

template <int G>
inline group_t<G> load_group(const float* p) {
    if constexpr (G == 1) {
        return *p;
    } else {
        return load_lanes<G>(p);
    }
}

template <int G>
inline void store_group(float* p, group_t<G> v) {
    if constexpr (G == 1) {
        *p = v;
    } else {
        store_lanes<G>(p, v);
    }
}

// |v|: the sign bit cleared, as fabsf does.
inline float abs_of(float v) { return std::fabs(v); }
inline f32x4 abs_of(f32x4 v) {
    return reinterpret_cast<f32x4>(reinterpret_cast<mask4>(v) & 0x7fffffff);
}

// Per lane `m ? a : b`.
inline float pick(bool m, float a, float b) { return m ? a : b; }
inline f32x4 pick(mask4 m, f32x4 a, f32x4 b) { return m ? a : b; }
inline f32x4 pick(mask4 m, float a, float b) { return m ? splat(a) : splat(b); }
inline f32x4 pick(mask4 m, f32x4 a, float b) { return m ? a : splat(b); }

// std::max(a, b) per lane: a unless a < b (a NaN in a is kept, one in b is not).
inline float max_of(float a, float b) { return std::max(a, b); }
inline f32x4 max_of(f32x4 a, f32x4 b) { return a < b ? b : a; }
inline f32x4 max_of(f32x4 a, float b) { return max_of(a, splat(b)); }
inline f32x4 max_of(float a, f32x4 b) { return max_of(splat(a), b); }

// std::min(a, b) per lane: a unless b < a.
inline float min_of(float a, float b) { return std::min(a, b); }
inline f32x4 min_of(f32x4 a, f32x4 b) { return b < a ? b : a; }
inline f32x4 min_of(f32x4 a, float b) { return min_of(a, splat(b)); }
inline f32x4 min_of(float a, f32x4 b) { return min_of(splat(a), b); }

inline bool any_of(bool m) { return m; }
inline bool any_of(mask4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// Lane l of a group value or mask (a single channel has only lane 0).
inline bool lane_on(bool m, int) { return m; }
inline bool lane_on(mask4 m, int l) { return m[l] != 0; }
inline float lane(float v, int) { return v; }
inline float lane(f32x4 v, int l) { return v[l]; }
inline void set_lane(float& v, int, float x) { v = x; }
inline void set_lane(f32x4& v, int l, float x) { v[l] = x; }

// v <- f(l) in each of the G lanes where `where` holds, and in no other
// (library calls such as powf in f then run only for the lanes that need
// them). f takes the lane index; capture by value, so that the kernel's
// running state stays in registers.
template <int G, class V, class M, class F>
inline void set_lanes_where(V& v, M where, F f) {
    if (any_of(where)) {
        for (int l = 0; l < G; ++l) {
            if (lane_on(where, l)) {
                set_lane(v, l, f(l));
            }
        }
    }
}

}  // namespace ondra
