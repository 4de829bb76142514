#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "effects/blocks/floors.hpp"
#include "effects/state.hpp"

namespace ondra {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "line lengths are 64-bit counts");

// Where a fractional read position p (in samples) falls in a line of N floats:
// the two neighbouring indices i0 = floor(p) and i1 = floor(p) + 1, each wrapped
// into [0, N), and the weight f = p - floor(p) of the later one. Computed once
// per frame where several lines are read at the same position.
struct LineTap {
    std::size_t i0;
    std::size_t i1;
    float f;
};

// p must be finite and small enough for a signed 64-bit index (the callers'
// positions lie within a line length of the write position).
inline LineTap line_tap(std::size_t n, float p) {
    const float whole = floorf(p);
    const std::int64_t i = static_cast<std::int64_t>(whole);
    const std::int64_t len = static_cast<std::int64_t>(n);
    // i wrapped into [0, n): the truncating remainder, plus n when negative.
    // Read positions lie less than a line length behind the write position,
    // so one comparison settles it without a division.
    std::int64_t i0;
    if (i >= 0 && i < len) {
        i0 = i;
    } else if (i < 0 && i >= -len) {
        i0 = i + len;
    } else {
        i0 = i % len;
        if (i0 < 0) {
            i0 += len;
        }
    }
    // (i + 1) wrapped the same way is the next index after i0.
    const std::int64_t i1 = i0 + 1 == len ? 0 : i0 + 1;
    return {static_cast<std::size_t>(i0), static_cast<std::size_t>(i1), p - whole};
}

// Linear interpolation between the two line samples around the tap. Both
// samples are always weighted, so an infinite sample under a weight of 0 still
// yields NaN.
inline float read_tap(const float* line, const LineTap& tap) {
    return (1.0f - tap.f) * line[tap.i0] + tap.f * line[tap.i1];
}

// The value of a line of n floats at the fractional position p (samples).
inline float fractional_read(const float* line, std::size_t n, float p) {
    return read_tap(line, line_tap(n, p));
}

// Takes over the history of a circular line whose length changes (a new
// delay time): `from` holds `from_size` samples and writes `from_next` next,
// so the sample written j frames ago sits at from_next - j (wrapped). `to`
// (`to_size` samples, silent) receives the newest min(from_size, to_size) of
// them at the same distance behind `to_next`, its next write position; the
// older positions of a longer line stay silent.
inline void carry_history(const float* from, std::size_t from_size, std::size_t from_next,
                          float* to, std::size_t to_size, std::size_t to_next) {
    std::size_t left = std::min(from_size, to_size);
    std::size_t src = from_next;  // one past the next sample to copy, going back in time
    std::size_t dst = to_next;
    // In runs that wrap in neither line (at most four).
    while (left != 0) {
        src = src == 0 ? from_size : src;
        dst = dst == 0 ? to_size : dst;
        const std::size_t run = std::min({left, src, dst});
        std::copy(from + (src - run), from + src, to + (dst - run));
        src -= run;
        dst -= run;
        left -= run;
    }
}

// carry_history for every channel's line of a buffer of lines (channel c's at
// c * size) that share one write position. Returns the new write position:
// the old one wrapped into the new length, so lines of unchanged length are
// copied as they stand.
inline std::uint64_t carry_lines(const StateBuffer<float>& from, std::size_t from_size,
                                 std::uint64_t from_next, StateBuffer<float>& to,
                                 std::size_t to_size) {
    const std::size_t next = from_next % to_size;
    const std::size_t channels = std::min(from.size() / from_size, to.size() / to_size);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        carry_history(from.data() + ch * from_size, from_size, from_next, to.data() + ch * to_size,
                      to_size, next);
    }
    return next;
}

// Converts a line length in samples, computed in float and already raised to
// its minimum by the caller (so at least 1 and never NaN), to a count.
// Infinite lengths and lengths of 2^64 samples or more have no count; they
// raise std::length_error (Python ValueError) instead of reaching an undefined
// float-to-integer conversion.
inline std::size_t checked_line_length(float samples, const char* message) {
    if (!(samples < 18446744073709551616.0f)) {  // 2^64, exact in float
        throw std::length_error(message);
    }
    return static_cast<std::size_t>(samples);
}

// Line length for fractional reads up to `samples` samples behind the write
// position: ceil(samples) + 4 (the sample after the delay and a margin), at
// least 8 (also when NaN); checked as by checked_line_length.
inline std::size_t line_length_with_margin(float samples, const char* message) {
    return checked_line_length(floor_replacing_nan(ceilf(samples) + 4.0f, 8.0f), message);
}

// Floats of `channels` lines of `length` floats, stored one after another
// (channel c's line starts at c * length) in one buffer, so a request that
// cannot be met fails before any memory is touched: a total beyond what any
// array can hold (PTRDIFF_MAX bytes) raises std::length_error (ValueError);
// one the machine cannot supply raises std::bad_alloc (MemoryError) when the
// buffer is reserved.
inline std::size_t lines_size(std::size_t length, int channels, const char* message) {
    const std::size_t count = static_cast<std::size_t>(channels);
    const std::size_t most = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float);
    if (length > most / count) {
        throw std::length_error(message);
    }
    return length * count;
}

}  // namespace ondra
