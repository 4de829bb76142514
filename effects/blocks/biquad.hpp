#pragma once

#include <type_traits>

#include "effects/simd.hpp"
#include "effects/state.hpp"

namespace ondra {

// A second-order section's coefficients, already divided by a0.
struct BiquadCoefficients {
    float b0, b1, b2, a1, a2;
};

enum class FilterKind {
    lowpass = 0,
    highpass = 1,
    bandpass = 2,  // constant 0 dB peak gain
    notch = 3,
    peak_eq = 4,
    low_shelf = 5,  // slope form of the shelf alpha
    high_shelf = 6,
};

// Design frequency in Hz for a requested frequency: at least 5 Hz and at most
// max(0.499 * sample_rate, 5) Hz (a NaN request lands on the upper limit).
float clamp_filter_frequency(float frequency_hz, float sample_rate);

// Audio EQ Cookbook coefficients. `frequency_hz` is used as given (callers
// apply clamp_filter_frequency); q, gain_db and slope are used as given (the
// caller's clamps apply). gain_db only affects peak_eq and the shelves, slope
// only the shelves.
BiquadCoefficients design_biquad(FilterKind kind, float frequency_hz, float q, float gain_db,
                                 float slope, float sample_rate);

// One sample through a section in transposed direct form II; s1 and s2 are the
// section's memory. T is float, or f32x4 for four channels in vector lanes
// (C is then BiquadCoefficients, shared by the lanes, or BiquadLanes).
template <class C, class T>
inline T biquad_step(const C& c, T x, T& s1, T& s2) {
    const T y = c.b0 * x + s1;
    s1 = (c.b1 * x - c.a1 * y) + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

// Coefficients of four sections side by side, one per vector lane (channels
// whose sections differ, such as the dynamic equaliser's).
struct BiquadLanes {
    f32x4 b0, b1, b2, a1, a2;
};

// Per-channel sections of a channel group of G channels (see group_t).
template <int G>
using biquad_group_t = std::conditional_t<G == 1, BiquadCoefficients, BiquadLanes>;

inline void set_lane(BiquadCoefficients& group, int, const BiquadCoefficients& c) { group = c; }
inline void set_lane(BiquadLanes& group, int l, const BiquadCoefficients& c) {
    group.b0[l] = c.b0;
    group.b1[l] = c.b1;
    group.b2[l] = c.b2;
    group.a1[l] = c.a1;
    group.a2[l] = c.a2;
}

// The section memories (s1, s2) of `sections` sections per channel for every
// channel, laid out section by section with the channels side by side: s1 of
// section k for channel c at (2k) * channels + c, s2 at (2k + 1) * channels + c.
// A group of adjacent channels, wherever it starts, then loads and stores its
// memories straight into vector lanes. All start at 0.
class BiquadStateBank {
public:
    BiquadStateBank(int sections, int channels)
        : channels_(static_cast<std::size_t>(channels)),
          memory_(bank_size(sections, channels), 0.0f) {}

    // The memories of channels first .. first + G - 1 as a group value.
    template <int G>
    group_t<G> load_s1(int section, int first) const {
        return load_group<G>(s1_row(section) + first);
    }
    template <int G>
    group_t<G> load_s2(int section, int first) const {
        return load_group<G>(s2_row(section) + first);
    }
    template <int G>
    void store(int section, int first, group_t<G> s1, group_t<G> s2) {
        store_group<G>(s1_row(section) + first, s1);
        store_group<G>(s2_row(section) + first, s2);
    }

    // Takes over the memories of `previous` (a bank for the same channel
    // count) for the sections both banks have: sections are stored one after
    // another, so those are the leading values. Sections beyond `previous`'s
    // keep their silent start.
    void carry_from(const BiquadStateBank& previous) { carry_values(memory_, previous.memory_); }

    // A section's memories of every channel, indexed by channel.
    float* s1_row(int section) { return memory_.data() + offset(section); }
    float* s2_row(int section) { return memory_.data() + offset(section) + channels_; }
    const float* s1_row(int section) const { return memory_.data() + offset(section); }
    const float* s2_row(int section) const { return memory_.data() + offset(section) + channels_; }

private:
    // 2 * sections * channels floats; formed in size_t, where no int section
    // and channel counts can overflow it.
    static std::size_t bank_size(int sections, int channels) {
        return 2 * static_cast<std::size_t>(sections) * static_cast<std::size_t>(channels);
    }
    std::size_t offset(int section) const { return 2 * static_cast<std::size_t>(section) * channels_; }

    std::size_t channels_;
    StateBuffer<float> memory_;
};

}  // namespace ondra
