#pragma once

#include <cstddef>
#include <cstdint>

namespace ondra {

using u128 = unsigned __int128;

// A 128-bit linear congruential generator with the 64-bit "xor, shift
// right, random rotate" output (PCG64), stepped as NumPy's PCG64 bit
// generator steps it: each draw first advances the state
// (state * multiplier + increment, mod 2^128), then outputs
// rotr64(high ^ low, state >> 122). random() is (draw >> 11) * 2^-53, as
// Generator.random gives it. The state and increment are NumPy's
// (bit_generator.state["state"]), so a generator seeded in Python goes on
// here draw for draw.
class Pcg64 {
public:
    static constexpr u128 kMultiplier =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

    Pcg64(u128 state, u128 increment) : state_(state), increment_(increment) {}

    static std::uint64_t output(u128 state) {
        const std::uint64_t x = static_cast<std::uint64_t>(state >> 64) ^ static_cast<std::uint64_t>(state);
        const unsigned rot = static_cast<unsigned>(state >> 122);
        return (x >> rot) | (x << ((64u - rot) & 63u));
    }
    static double to_unit(std::uint64_t draw) { return static_cast<double>(draw >> 11) * 0x1.0p-53; }

    std::uint64_t next() {
        state_ = state_ * kMultiplier + increment_;
        return output(state_);
    }
    double random() { return to_unit(next()); }
    // The state after `draws` more draws (O(log draws) steps).
    void advance(u128 draws);
    // The multiplier and increment that step `draws` draws at once.
    void jump(u128 draws, u128& multiplier, u128& increment) const;

    u128 state() const { return state_; }
    u128 increment() const { return increment_; }

private:
    u128 state_;
    u128 increment_;
};

// What an output chunk goes through before an integer or float file gets it,
// in one pass over the float32 samples (frames x channels, interleaved), in
// place, in this order:
//   1. gain: x * gain in float32 (gain 1 leaves the samples as they are);
//   2. TPDF dither of +-1 step of a `dither_bits` integer format whose full
//      scale is 1.0 (0: none): x + (a - b) * 2^(1 - bits) in double, rounded
//      to float32, where a are the chunk's first n draws of random() and b
//      the next n (n = frames x channels), as NumPy draws two arrays
//      (eight generators side by side where the processor has AVX-512);
//   3. clip counting for a `clip_bits` integer format (0: none): samples
//      above its largest code, (2^(bits-1) - 1) / 2^(bits-1) as float32, or
//      below -1, and the largest absolute value (NaN skipped).
class OutputLevels {
public:
    OutputLevels(float gain, int dither_bits, u128 state, u128 increment, int clip_bits);

    // Returns the number of samples of the chunk that clip; peak() and
    // clipped() take the chunk in.
    std::uint64_t apply(float* samples, std::size_t count);
    // Counting only (samples read, not written).
    std::uint64_t count(const float* samples, std::size_t count);

    std::uint64_t clipped() const { return clipped_; }
    float peak() const { return peak_; }
    const Pcg64& generator() const { return rng_; }

private:
    float gain_;
    int dither_bits_;
    double step_;
    Pcg64 rng_;
    u128 lane_multiplier_;  // kLanes draws at once
    u128 lane_increment_;
    int clip_bits_;
    float high_;
    std::uint64_t clipped_ = 0;
    float peak_ = 0.0f;
};

}  // namespace ondra
