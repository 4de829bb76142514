#pragma once

#include <cmath>

#include "effects/blocks/units.hpp"

namespace ondra {

// Constant-power gains of channels 0 and 1.
struct PanGains {
    float left;   // channel 0
    float right;  // channel 1
};

// Gains for a pan value v in [-1, 1] (-1: channel 0 only, 0: centre, 1:
// channel 1 only): the angle (v + 1) * pi/4 radians, cosine to channel 0 and
// sine to channel 1.
inline PanGains pan_gains(float v) {
    const float angle = (v + 1.0f) * kQuarterPi;
    return {cosf(angle), sinf(angle)};
}

}  // namespace ondra
