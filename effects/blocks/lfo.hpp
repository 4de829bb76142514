#pragma once

#include <cmath>
#include <cstdint>

#include "effects/blocks/units.hpp"

namespace ondra {

// Sine oscillators (LFOs). The effects follow one of two phase rules, and the
// rule is part of their output:
// - accumulated: the phase (radians) grows by a fixed increment per sample
//   and is wrapped when it passes 2 pi (tremolo, rotary speaker);
// - from the frame counter: the phase is (frame / sample_rate) * omega, the
//   frame number taken as a float afresh each frame, so nothing accumulates
//   (beyond 2^24 frames the phase moves in steps) (phaser, modulated delays,
//   auto-pan).

// Phase increment per sample, radians: (2 pi * rate_hz) / sample_rate.
inline float phase_increment(float rate_hz, float sample_rate) {
    return (kTwoPi * rate_hz) / sample_rate;
}

// Accumulated phase, wrapped once: a phase that reaches 2 pi loses 2 pi one
// time, so with an increment of 2 pi or more the phase keeps growing.
inline float advance_phase_wrap_once(float phase, float increment) {
    float p = phase + increment;
    if (p >= kTwoPi) {
        p -= kTwoPi;
    }
    return p;
}

// Accumulated phase kept in [0, 2 pi): one subtraction, then the remainder
// for an increment of several turns.
inline float advance_phase_wrapped(float phase, float increment) {
    float p = increment + phase;
    if (p >= kTwoPi) {
        p -= kTwoPi;
        if (p >= kTwoPi) {
            p = fmodf(p, kTwoPi);
        }
    }
    return p;
}

// Angular speed of an oscillator at rate_hz, radians per second.
inline float angular_speed(float rate_hz) { return rate_hz * kTwoPi; }

// Phase (radians) at a frame from the frame counter: (frame / sample_rate) * omega,
// omega in radians per second.
inline float phase_at_frame(std::uint64_t frame, float sample_rate, float omega) {
    return (static_cast<float>(frame) / sample_rate) * omega;
}

// The frame count from which an oscillator of the frame-counter rule carries
// on at `to_hz` where one at `from_hz` stood at `frame` (rates in Hz, as
// clamped by the effect): round(frame * from_hz / to_hz), in double. A rate
// change then continues the sweep from the phase it had reached (to within
// half a frame's phase step at the new rate) instead of jumping to the phase
// the new rate would have reached from frame 0. Equal rates keep `frame`
// exactly, and so does a quotient that gives no count (a NaN or infinite
// rate, 2^64 frames or more).
inline std::uint64_t frame_at_same_phase(std::uint64_t frame, float from_hz, float to_hz) {
    if (from_hz == to_hz) {
        return frame;
    }
    const double scaled = std::round((static_cast<double>(frame) * static_cast<double>(from_hz)) /
                                     static_cast<double>(to_hz));
    if (!(scaled >= 0.0 && scaled < 18446744073709551616.0)) {  // 2^64
        return frame;
    }
    return static_cast<std::uint64_t>(scaled);
}

// A sine value in [-1, 1] moved to [0, 1].
inline float unipolar(float bipolar) { return (bipolar + 1.0f) * 0.5f; }

}  // namespace ondra
