#include "effects/basic/gain.hpp"

#include <cmath>

#include "effects/parallel.hpp"

namespace ondra {

GainEffect::GainEffect(float db) : linear_gain(powf(10.0f, db / 20.0f)) {}

void GainEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                         unsigned workers) {
    const float g = linear_gain;
    map_samples(data, frames, channels, workers, [g](float x) { return x * g; });
}

}  // namespace ondra
