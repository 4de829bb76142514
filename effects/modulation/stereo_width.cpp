#include "effects/modulation/stereo_width.hpp"

#include "effects/blocks/floors.hpp"

namespace ondra {

StereoWidthEffect::StereoWidthEffect(const StereoWidthParams& params, int, int)
    : width(floor_keeping_nan(params.width, 0.0f)) {}

void StereoWidthEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                unsigned) {
    if (channels < 2 || frames == 0) {
        return;
    }
    const std::size_t nch = static_cast<std::size_t>(channels);
    const float w = width;
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        const float l = x[0];
        const float r = x[1];
        const float mid = (l + r) * 0.5f;
        const float side = ((l - r) * 0.5f) * w;
        x[0] = mid + side;
        x[1] = mid - side;
    }
}

// No running state: the new width applies from the first frame after a change.
bool StereoWidthEffect::take_state(Effect& previous) {
    return dynamic_cast<StereoWidthEffect*>(&previous) != nullptr;
}

}  // namespace ondra
