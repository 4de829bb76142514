#include "levels/output_levels.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ondra {

namespace {

// Draws computed side by side: independent generator chains the processor
// overlaps (one chain waits on its multiply's latency).
constexpr int kLanes = 2;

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
        u128 a[kLanes];
        u128 b[kLanes];
        Pcg64 first = rng_;
        Pcg64 second = rng_;
        second.advance(n);
        for (int k = 0; k < kLanes; ++k) {
            first.next();
            second.next();
            a[k] = first.state();
            b[k] = second.state();
        }
        const u128 m = lane_multiplier_;
        const u128 c = lane_increment_;
        const double step = step_;
        std::size_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            for (int k = 0; k < kLanes; ++k) {
                const double noise = (Pcg64::to_unit(Pcg64::output(a[k])) - Pcg64::to_unit(Pcg64::output(b[k]))) * step;
                samples[i + static_cast<std::size_t>(k)] =
                    static_cast<float>(static_cast<double>(samples[i + static_cast<std::size_t>(k)]) + noise);
                a[k] = a[k] * m + c;
                b[k] = b[k] * m + c;
            }
        }
        for (int k = 0; i < n; ++i, ++k) {
            const double noise = (Pcg64::to_unit(Pcg64::output(a[k])) - Pcg64::to_unit(Pcg64::output(b[k]))) * step;
            samples[i] = static_cast<float>(static_cast<double>(samples[i]) + noise);
        }
        rng_.advance(static_cast<u128>(2) * n);
    }
    return count(samples, n);
}

}  // namespace ondra
