#pragma once

#include <cstddef>

#include "effects/state.hpp"

namespace ondra {

// An audio-valued parameter (an impulse response) as an effect receives it:
// float32 samples frame by frame, the channels of a frame side by side.
struct AudioValue {
    StateVector<float> samples;  // frames * channels
    std::size_t frames = 0;
    int channels = 0;
    bool given = false;  // false: the key is absent
};

}  // namespace ondra
