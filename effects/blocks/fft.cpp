#include "effects/blocks/fft.hpp"

#include <cmath>
#include <stdexcept>

#include "effects/blocks/shuffles.hpp"
#include "effects/simd.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace ondra {

namespace {

constexpr double kTwoPiDouble = 6.283185307179586476925286766559;

inline f32x4 load4(const float* p) { return load_lanes<4>(p); }
inline void store4(float* p, f32x4 v) { store_lanes<4>(p, v); }

// Even-indexed floats of p[0 .. 8) into `even`, odd-indexed into `odd`.
inline void deinterleave8(const float* p, f32x4& even, f32x4& odd) {
#if defined(__SSE2__)
    const __m128 v0 = _mm_loadu_ps(p);
    const __m128 v1 = _mm_loadu_ps(p + 4);
    even = reinterpret_cast<f32x4>(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
    odd = reinterpret_cast<f32x4>(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    even = f32x4{p[0], p[2], p[4], p[6]};
    odd = f32x4{p[1], p[3], p[5], p[7]};
#endif
}

// p[0 .. 8) = even[0], odd[0], even[1], odd[1], ...
inline void interleave8(float* p, f32x4 even, f32x4 odd) {
#if defined(__SSE2__)
    const __m128 e = reinterpret_cast<__m128>(even);
    const __m128 o = reinterpret_cast<__m128>(odd);
    _mm_storeu_ps(p, _mm_unpacklo_ps(e, o));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(e, o));
#else
    for (int l = 0; l < 4; ++l) {
        p[2 * l] = even[l];
        p[2 * l + 1] = odd[l];
    }
#endif
}

// The four outputs of a radix-4 butterfly on a, b, c, d (complex values as
// separate real and imaginary parts, any of float or f32x4), before the
// twiddles: y0 = a + b + c + d, y1 = (a - c) - i (b - d), y2 = (a + c) - (b + d),
// y3 = (a - c) + i (b - d).
template <class T>
struct Butterfly4 {
    T y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
};

template <class T>
inline Butterfly4<T> butterfly4(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di) {
    const T apc_r = ar + cr, apc_i = ai + ci;
    const T amc_r = ar - cr, amc_i = ai - ci;
    const T bpd_r = br + dr, bpd_i = bi + di;
    const T bmd_r = br - dr, bmd_i = bi - di;
    return {apc_r + bpd_r, apc_i + bpd_i, amc_r + bmd_i, amc_i - bmd_r,
            apc_r - bpd_r, apc_i - bpd_i, amc_r - bmd_i, amc_i + bmd_r};
}

// (xr + i xi) (wr + i wi), real and imaginary parts.
template <class T, class W>
inline void twiddle(T& xr, T& xi, W wr, W wi) {
    const T r = xr * wr - xi * wi;
    const T i = xr * wi + xi * wr;
    xr = r;
    xi = i;
}

// The split between a half-size complex transform and a real spectrum works
// on pairs of bins k and n - k, 0 < k < n / 2, in place in (re, im): pair(a,
// b, W^k) of the values at k and n - k and the twiddle (wr, wi at k) gives the
// new values at k and n - k. Four k at a time (their mirrored bins loaded with
// the lanes reversed), the last few one by one.
template <class Pair>
void for_each_mirrored_pair(float* re, float* im, std::size_t n, const float* wr, const float* wi,
                            Pair pair) {
    const std::size_t mid = n / 2;
    std::size_t k = 1;
    for (; k + 3 < mid; k += 4) {
        const std::size_t j = n - k - 3;  // the mirrored group, lanes reversed
        f32x4 xr, xi, yr, yi;
        pair(load4(re + k), load4(im + k), reversed(load4(re + j)), reversed(load4(im + j)),
             load4(wr + k), load4(wi + k), xr, xi, yr, yi);
        store4(re + k, xr);
        store4(im + k, xi);
        store4(re + j, reversed(yr));
        store4(im + j, reversed(yi));
    }
    for (; k < mid; ++k) {
        float xr, xi, yr, yi;
        pair(re[k], im[k], re[n - k], im[n - k], wr[k], wi[k], xr, xi, yr, yi);
        re[k] = xr;
        im[k] = xi;
        re[n - k] = yr;
        im[n - k] = yi;
    }
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size), half_(size / 2), passes_(0) {
    if (size < 32 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("RealFft: the size must be a power of two, at least 32.");
    }
    std::size_t length = half_;
    while (length >= 4) {
        const std::size_t m = length / 4;
        const std::size_t base = twiddles_.size();
        twiddles_.resize(base + 6 * m);
        float* const t = twiddles_.data() + base;
        for (std::size_t p = 0; p < m; ++p) {
            for (std::size_t k = 1; k <= 3; ++k) {
                const double angle = -kTwoPiDouble * static_cast<double>(k * p) / static_cast<double>(length);
                t[(2 * k - 2) * m + p] = static_cast<float>(std::cos(angle));
                t[(2 * k - 1) * m + p] = static_cast<float>(std::sin(angle));
            }
        }
        length /= 4;
        ++passes_;
    }
    if (length == 2) {
        ++passes_;
    }
    const std::size_t quarter = size_ / 4;
    split_.resize(2 * quarter);
    for (std::size_t k = 0; k < quarter; ++k) {
        const double angle = -kTwoPiDouble * static_cast<double>(k) / static_cast<double>(size_);
        split_[k] = static_cast<float>(std::cos(angle));
        split_[quarter + k] = static_cast<float>(std::sin(angle));
    }
}

void RealFft::complex_passes(float* re0, float* im0, float* re1, float* im1) const {
    float* src_re = re0;
    float* src_im = im0;
    float* dst_re = re1;
    float* dst_im = im1;
    const float* tw = twiddles_.data();
    std::size_t length = half_;
    std::size_t s = 1;  // stride between the points of one sub-transform
    while (length >= 4) {
        const std::size_t m = length / 4;
        const float* const w1r = tw;
        const float* const w1i = tw + m;
        const float* const w2r = tw + 2 * m;
        const float* const w2i = tw + 3 * m;
        const float* const w3r = tw + 4 * m;
        const float* const w3i = tw + 5 * m;
        if (s == 1) {
            // The first pass: four values of p in the lanes (m >= 4); the
            // outputs of one p are adjacent, so they are transposed into place.
            for (std::size_t p = 0; p < m; p += 4) {
                Butterfly4<f32x4> y = butterfly4(
                    load4(src_re + p), load4(src_im + p), load4(src_re + p + m), load4(src_im + p + m),
                    load4(src_re + p + 2 * m), load4(src_im + p + 2 * m), load4(src_re + p + 3 * m),
                    load4(src_im + p + 3 * m));
                twiddle(y.y1r, y.y1i, load4(w1r + p), load4(w1i + p));
                twiddle(y.y2r, y.y2i, load4(w2r + p), load4(w2i + p));
                twiddle(y.y3r, y.y3i, load4(w3r + p), load4(w3i + p));
                transpose4(y.y0r, y.y1r, y.y2r, y.y3r);
                transpose4(y.y0i, y.y1i, y.y2i, y.y3i);
                float* const out_r = dst_re + 4 * p;
                float* const out_i = dst_im + 4 * p;
                store4(out_r, y.y0r);
                store4(out_r + 4, y.y1r);
                store4(out_r + 8, y.y2r);
                store4(out_r + 12, y.y3r);
                store4(out_i, y.y0i);
                store4(out_i + 4, y.y1i);
                store4(out_i + 8, y.y2i);
                store4(out_i + 12, y.y3i);
            }
        } else {
            // Later passes: s >= 4 adjacent sub-transforms in the lanes.
            for (std::size_t p = 0; p < m; ++p) {
                const float* const a_r = src_re + s * p;
                const float* const a_i = src_im + s * p;
                const std::size_t ms = m * s;
                float* const o_r = dst_re + s * 4 * p;
                float* const o_i = dst_im + s * 4 * p;
                for (std::size_t q = 0; q < s; q += 4) {
                    Butterfly4<f32x4> y = butterfly4(
                        load4(a_r + q), load4(a_i + q), load4(a_r + q + ms), load4(a_i + q + ms),
                        load4(a_r + q + 2 * ms), load4(a_i + q + 2 * ms), load4(a_r + q + 3 * ms),
                        load4(a_i + q + 3 * ms));
                    if (m > 1) {  // the last radix-4 pass has only p = 0, where every twiddle is 1
                        twiddle(y.y1r, y.y1i, w1r[p], w1i[p]);
                        twiddle(y.y2r, y.y2i, w2r[p], w2i[p]);
                        twiddle(y.y3r, y.y3i, w3r[p], w3i[p]);
                    }
                    store4(o_r + q, y.y0r);
                    store4(o_i + q, y.y0i);
                    store4(o_r + s + q, y.y1r);
                    store4(o_i + s + q, y.y1i);
                    store4(o_r + 2 * s + q, y.y2r);
                    store4(o_i + 2 * s + q, y.y2i);
                    store4(o_r + 3 * s + q, y.y3r);
                    store4(o_i + 3 * s + q, y.y3i);
                }
            }
        }
        tw += 6 * m;
        length = m;
        s *= 4;
        std::swap(src_re, dst_re);
        std::swap(src_im, dst_im);
    }
    if (length == 2) {
        // The radix-2 pass of a size that is not a power of four: the
        // butterflies of two points, whose twiddle is 1.
        for (std::size_t q = 0; q < s; q += 4) {
            const f32x4 ar = load4(src_re + q), ai = load4(src_im + q);
            const f32x4 br = load4(src_re + s + q), bi = load4(src_im + s + q);
            store4(dst_re + q, ar + br);
            store4(dst_im + q, ai + bi);
            store4(dst_re + s + q, ar - br);
            store4(dst_im + s + q, ai - bi);
        }
    }
}

void RealFft::forward(const float* in, float* re, float* im, float* work) const {
    const std::size_t n = half_;
    float* const work_re = work;
    float* const work_im = work + n;
    // z[j] = in[2j] + i in[2j + 1], placed so that the passes end in (re, im).
    float* const z_re = result_in_first() ? re : work_re;
    float* const z_im = result_in_first() ? im : work_im;
    for (std::size_t j = 0; j < n; j += 4) {
        f32x4 even, odd;
        deinterleave8(in + 2 * j, even, odd);
        store4(z_re + j, even);
        store4(z_im + j, odd);
    }
    if (result_in_first()) {
        complex_passes(re, im, work_re, work_im);
    } else {
        complex_passes(work_re, work_im, re, im);
    }

    // Z (the transform of z) to the packed spectrum of `in`, times 2:
    // X[k] = E[k] + W^k O[k] and X[n - k] = conj(E[k] - W^k O[k]) with
    // E[k] = Z[k] + conj(Z[n - k]) and O[k] = -i (Z[k] - conj(Z[n - k])).
    const std::size_t mid = n / 2;
    {
        const float z0r = re[0], z0i = im[0];
        re[0] = (z0r + z0i) * 2.0f;  // bin 0
        im[0] = (z0r - z0i) * 2.0f;  // bin n, real
        re[mid] = re[mid] * 2.0f;
        im[mid] = im[mid] * -2.0f;
    }
    auto pair = [](auto ar, auto ai, auto br, auto bi, auto cr, auto ci, auto& xr, auto& xi,
                   auto& yr, auto& yi) {
        // a = Z[k], b = Z[n - k], c = W^k; x = X[k], y = X[n - k].
        const auto er = ar + br, ei = ai - bi;
        const auto dr = ar - br, di = ai + bi;
        // O = -i D = (di, -dr); T = W^k O.
        const auto tr = di * cr + dr * ci;
        const auto ti = di * ci - dr * cr;
        xr = er + tr;
        xi = ei + ti;
        yr = er - tr;
        yi = ti - ei;
    };
    for_each_mirrored_pair(re, im, n, split_.data(), split_.data() + size_ / 4, pair);
}

void RealFft::inverse(float* re, float* im, float* out, float* work) const {
    const std::size_t n = half_;
    const std::size_t mid = n / 2;
    // The packed spectrum X back to Z, the transform of z[j] = x[2j] + i x[2j + 1]
    // (times 2): Z[k] = S + i conj(W^k) D and Z[n - k] = conj(S) + i conj(conj(W^k) D)
    // with S = X[k] + conj(X[n - k]) and D = X[k] - conj(X[n - k]).
    {
        const float x0 = re[0], xn = im[0];
        re[0] = x0 + xn;
        im[0] = x0 - xn;
        re[mid] = re[mid] * 2.0f;
        im[mid] = im[mid] * -2.0f;
    }
    auto pair = [](auto ar, auto ai, auto br, auto bi, auto cr, auto ci, auto& xr, auto& xi,
                   auto& yr, auto& yi) {
        // a = X[k], b = X[n - k], c = W^k; x = Z[k], y = Z[n - k].
        const auto sr = ar + br, si = ai - bi;
        const auto dr = ar - br, di = ai + bi;
        // V = conj(W^k) D.
        const auto vr = dr * cr + di * ci;
        const auto vi = di * cr - dr * ci;
        xr = sr - vi;
        xi = si + vr;
        yr = sr + vi;
        yi = vr - si;
    };
    for_each_mirrored_pair(re, im, n, split_.data(), split_.data() + size_ / 4, pair);

    // The inverse transform is the forward one with real and imaginary parts
    // exchanged on the way in and on the way out.
    float* const work_re = work;
    float* const work_im = work + n;
    complex_passes(im, re, work_im, work_re);
    const float* const z_re = result_in_first() ? re : work_re;
    const float* const z_im = result_in_first() ? im : work_im;
    for (std::size_t j = 0; j < n; j += 4) {
        interleave8(out + 2 * j, load4(z_re + j), load4(z_im + j));
    }
}

}  // namespace ondra
