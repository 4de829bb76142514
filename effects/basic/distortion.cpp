#include "effects/basic/distortion.hpp"

#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {
float clamp_drive(float d) { return floor_keeping_nan(d, 0.01f); }
float normaliser_for(float drive) { return tanhf(floor_keeping_nan(drive, 1.0f)); }
}  // namespace

DistortionEffect::DistortionEffect(const DistortionParams& params, int, int)
    : drive(clamp_drive(params.drive)), normaliser(normaliser_for(drive)) {}

void DistortionEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                               unsigned workers) {
    const float d = drive;
    const float norm = normaliser;
    map_samples(data, frames, channels, workers,
                [d, norm](float x) { return tanhf(x * d) / norm; });
}

// No running state: the new drive applies from the first frame after a change.
bool DistortionEffect::take_state(Effect& previous) {
    return dynamic_cast<DistortionEffect*>(&previous) != nullptr;
}

}  // namespace ondra
