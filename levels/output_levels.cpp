#include "levels/output_levels.hpp"

#if defined(__SSE2__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ondra {

namespace {

// Draws computed side by side: independent generator chains the processor
// overlaps (one chain waits on its multiply's latency).
constexpr int kLanes = 2;

double dither_noise(u128 a, u128 b, double step) {
    return (Pcg64::to_unit(Pcg64::output(a)) - Pcg64::to_unit(Pcg64::output(b))) * step;
}

// Samples 0 ... n - 1 of a run whose first draws come from `first` and
// `second` (their next draws are sample 0's); (m, c) steps kLanes draws.
void dither_scalar(float* samples, std::size_t n, Pcg64 first, Pcg64 second, u128 m, u128 c, double step) {
    u128 a[kLanes];
    u128 b[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        first.next();
        second.next();
        a[k] = first.state();
        b[k] = second.state();
    }
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            float& x = samples[i + static_cast<std::size_t>(k)];
            x = static_cast<float>(static_cast<double>(x) + dither_noise(a[k], b[k], step));
            a[k] = a[k] * m + c;
            b[k] = b[k] * m + c;
        }
    }
    for (int k = 0; i < n; ++i, ++k) {
        samples[i] = static_cast<float>(static_cast<double>(samples[i]) + dither_noise(a[k], b[k], step));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRA_LEVELS_AVX512 1

// Eight generator states side by side (a 128-bit state as two 64-bit lanes),
// stepped eight draws at a time with the same modular arithmetic: the same
// draws as the scalar generator, with 32 x 32-bit multiplies for the high
// half of the 64 x 64 product.
struct Lanes128 {
    __m512i hi;
    __m512i lo;
};

__attribute__((target("avx512f,avx512dq"))) inline Lanes128 lcg_step(const Lanes128& s, std::uint64_t m_hi,
                                                                     std::uint64_t m_lo, std::uint64_t c_hi,
                                                                     std::uint64_t c_lo) {
    const __m512i low32 = _mm512_set1_epi64(0xffffffffLL);
    const __m512i b0 = _mm512_set1_epi64(static_cast<long long>(m_lo & 0xffffffffULL));
    const __m512i b1 = _mm512_set1_epi64(static_cast<long long>(m_lo >> 32));
    const __m512i a1 = _mm512_srli_epi64(s.lo, 32);
    const __m512i p00 = _mm512_mul_epu32(s.lo, b0);
    const __m512i p01 = _mm512_mul_epu32(s.lo, b1);
    const __m512i p10 = _mm512_mul_epu32(a1, b0);
    const __m512i p11 = _mm512_mul_epu32(a1, b1);
    const __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(p00, 32), _mm512_and_si512(p01, low32)),
                                         _mm512_and_si512(p10, low32));
    const __m512i product_lo = _mm512_or_si512(_mm512_and_si512(p00, low32), _mm512_slli_epi64(mid, 32));
    __m512i product_hi = _mm512_add_epi64(_mm512_add_epi64(p11, _mm512_srli_epi64(p01, 32)),
                                          _mm512_add_epi64(_mm512_srli_epi64(p10, 32), _mm512_srli_epi64(mid, 32)));
    product_hi = _mm512_add_epi64(product_hi,
                                  _mm512_add_epi64(_mm512_mullo_epi64(s.lo, _mm512_set1_epi64(static_cast<long long>(m_hi))),
                                                   _mm512_mullo_epi64(s.hi, _mm512_set1_epi64(static_cast<long long>(m_lo)))));
    const __m512i lo = _mm512_add_epi64(product_lo, _mm512_set1_epi64(static_cast<long long>(c_lo)));
    const __mmask8 carry = _mm512_cmplt_epu64_mask(lo, product_lo);
    __m512i hi = _mm512_add_epi64(product_hi, _mm512_set1_epi64(static_cast<long long>(c_hi)));
    hi = _mm512_mask_add_epi64(hi, carry, hi, _mm512_set1_epi64(1));
    return {hi, lo};
}

// random() of eight states: (rotr64(hi ^ lo, hi >> 58) >> 11) * 2^-53.
__attribute__((target("avx512f,avx512dq"))) inline __m512d unit_draws(const Lanes128& s) {
    const __m512i x = _mm512_xor_si512(s.hi, s.lo);
    const __m512i rotated = _mm512_rorv_epi64(x, _mm512_srli_epi64(s.hi, 58));
    return _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srli_epi64(rotated, 11)), _mm512_set1_pd(0x1.0p-53));
}

// Samples 0 ... count - 1 (a multiple of 8) of a chunk of n samples whose
// draws start at `rng`.
__attribute__((target("avx512f,avx512dq"))) void dither_avx512(float* samples, std::size_t count, std::size_t n,
                                                              const Pcg64& rng, double step) {
    alignas(64) std::uint64_t a_hi[8], a_lo[8], b_hi[8], b_lo[8];
    Pcg64 first = rng;
    Pcg64 second = rng;
    second.advance(n);
    for (int k = 0; k < 8; ++k) {
        first.next();
        second.next();
        a_hi[k] = static_cast<std::uint64_t>(first.state() >> 64);
        a_lo[k] = static_cast<std::uint64_t>(first.state());
        b_hi[k] = static_cast<std::uint64_t>(second.state() >> 64);
        b_lo[k] = static_cast<std::uint64_t>(second.state());
    }
    u128 m;
    u128 c;
    rng.jump(8, m, c);
    const std::uint64_t m_hi = static_cast<std::uint64_t>(m >> 64);
    const std::uint64_t m_lo = static_cast<std::uint64_t>(m);
    const std::uint64_t c_hi = static_cast<std::uint64_t>(c >> 64);
    const std::uint64_t c_lo = static_cast<std::uint64_t>(c);
    Lanes128 a{_mm512_load_si512(a_hi), _mm512_load_si512(a_lo)};
    Lanes128 b{_mm512_load_si512(b_hi), _mm512_load_si512(b_lo)};
    const __m512d scale = _mm512_set1_pd(step);
    for (std::size_t i = 0; i < count; i += 8) {
        const __m512d noise = _mm512_mul_pd(_mm512_sub_pd(unit_draws(a), unit_draws(b)), scale);
        const __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(samples + i));
        _mm256_storeu_ps(samples + i, _mm512_cvtpd_ps(_mm512_add_pd(x, noise)));
        a = lcg_step(a, m_hi, m_lo, c_hi, c_lo);
        b = lcg_step(b, m_hi, m_lo, c_hi, c_lo);
    }
}
#endif

}  // namespace

void Pcg64::jump(u128 draws, u128& multiplier, u128& increment) const {
    // (m, c) of `draws` steps, by squaring: a step is x -> m x + c.
    u128 m = kMultiplier;
    u128 c = increment_;
    u128 total_m = 1;
    u128 total_c = 0;
    while (draws > 0) {
        if (draws & 1) {
            total_m *= m;
            total_c = total_c * m + c;
        }
        c = (m + 1) * c;
        m *= m;
        draws >>= 1;
    }
    multiplier = total_m;
    increment = total_c;
}

void Pcg64::advance(u128 draws) {
    u128 m;
    u128 c;
    jump(draws, m, c);
    state_ = state_ * m + c;
}

OutputLevels::OutputLevels(float gain, int dither_bits, u128 state, u128 increment, int clip_bits)
    : gain_(gain), dither_bits_(dither_bits), step_(0.0), rng_(state, increment), clip_bits_(clip_bits),
      high_(0.0f) {
    if (dither_bits != 0 && (dither_bits < 2 || dither_bits > 32)) {
        throw std::invalid_argument("bits must be 2 to 32, got " + std::to_string(dither_bits));
    }
    if (clip_bits != 0 && (clip_bits < 2 || clip_bits > 32)) {
        throw std::invalid_argument("bits must be 2 to 32, got " + std::to_string(clip_bits));
    }
    step_ = dither_bits != 0 ? std::ldexp(1.0, 1 - dither_bits) : 0.0;
    // The largest code, compared in float32 (as NumPy compares a float32
    // array with a Python float): 32 bits round it to 1.
    const double largest = clip_bits != 0 ? (std::ldexp(1.0, clip_bits - 1) - 1.0) / std::ldexp(1.0, clip_bits - 1) : 0.0;
    high_ = static_cast<float>(largest);
    rng_.jump(kLanes, lane_multiplier_, lane_increment_);
}

std::uint64_t OutputLevels::count(const float* samples, std::size_t n) {
    if (clip_bits_ == 0) {
        return 0;
    }
    const float high = high_;
    std::uint64_t total = 0;
    float peak = peak_;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four lanes at a time: a compare's all-ones mask is -1 per clipping
    // sample; maxps(v, peak) keeps peak where v is NaN.
    const __m128 highs = _mm_set1_ps(high);
    const __m128 lows = _mm_set1_ps(-1.0f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peaks = _mm_set1_ps(peak);
    while (i + 4 <= n) {
        // Lane counts stay far from overflow: at most 2^20 steps per round.
        const std::size_t round_end = i + std::min<std::size_t>((n - i) & ~std::size_t{3}, std::size_t{1} << 22);
        __m128i counts = _mm_setzero_si128();
        for (; i < round_end; i += 4) {
            const __m128 y = _mm_loadu_ps(samples + i);
            const __m128 clips = _mm_or_ps(_mm_cmpgt_ps(y, highs), _mm_cmplt_ps(y, lows));
            counts = _mm_sub_epi32(counts, _mm_castps_si128(clips));
            peaks = _mm_max_ps(_mm_and_ps(y, magnitude), peaks);
        }
        alignas(16) std::uint32_t lane[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), counts);
        total += std::uint64_t{lane[0]} + lane[1] + lane[2] + lane[3];
    }
    alignas(16) float lane_peaks[4];
    _mm_store_ps(lane_peaks, peaks);
    for (float v : lane_peaks) {
        peak = v > peak ? v : peak;
    }
#endif
    for (; i < n; ++i) {
        const float y = samples[i];
        total += static_cast<std::uint64_t>((y > high) | (y < -1.0f));
        const float v = std::fabs(y);
        peak = v > peak ? v : peak;  // NaN never wins
    }
    peak_ = peak;
    clipped_ += total;
    return total;
}

std::uint64_t OutputLevels::apply(float* samples, std::size_t n) {
    if (gain_ != 1.0f) {
        const float gain = gain_;
        for (std::size_t i = 0; i < n; ++i) {
            samples[i] = samples[i] * gain;
        }
    }
    if (dither_bits_ != 0 && n > 0) {
        // Sample i adds draw i (the first array) minus draw n + i (the second).
        std::size_t done = 0;
#ifdef ONDRA_LEVELS_AVX512
        // ONDRA_LEVELS_ISA=base keeps to the scalar path (the tests compare both).
        static const bool wide = [] {
            const char* cap = std::getenv("ONDRA_LEVELS_ISA");
            __builtin_cpu_init();
            return !(cap != nullptr && std::string(cap) == "base") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq");
        }();
        if (wide && n >= 8) {
            done = n / 8 * 8;
            dither_avx512(samples, done, n, rng_, step_);
        }
#endif
        if (done < n) {
            Pcg64 first = rng_;
            Pcg64 second = rng_;
            first.advance(done);
            second.advance(static_cast<u128>(n) + done);
            dither_scalar(samples + done, n - done, first, second, lane_multiplier_, lane_increment_, step_);
        }
        rng_.advance(static_cast<u128>(2) * n);
    }
    return count(samples, n);
}

}  // namespace ondra
