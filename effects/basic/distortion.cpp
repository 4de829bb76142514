#include "effects/basic/distortion.hpp"

#include <cmath>

#include "effects/parallel.hpp"

namespace ondra {

namespace {
float clamp_drive(float d) { return 0.01f > d ? 0.01f : d; }
float normaliser_for(float drive) { return tanhf(1.0f > drive ? 1.0f : drive); }
}  // namespace

DistortionEffect::DistortionEffect(float drive_value)
    : drive(clamp_drive(drive_value)), normaliser(normaliser_for(drive)) {}

void DistortionEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                               unsigned workers) {
    const float d = drive;
    const float norm = normaliser;
    map_samples(data, frames, channels, workers,
                [d, norm](float x) { return tanhf(x * d) / norm; });
}

}  // namespace ondra
