#include "effects/modulation/pan.hpp"

#include <algorithm>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/pan.hpp"

namespace ondra {

PanEffect::PanEffect(const PanParams& params, int, int)
    : position(clamp_keeping_nan(params.position, -1.0f, 1.0f)) {}

void PanEffect::process(float* data, std::size_t frames, int channels, std::size_t, unsigned) {
    if (channels < 2 || frames == 0) {
        return;
    }
    const PanGains g = pan_gains(position);
    const std::size_t nch = static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        x[0] = x[0] * g.left;
        x[1] = x[1] * g.right;
    }
}

// No running state: the new gains apply from the first frame after a change.
bool PanEffect::take_state(Effect& previous) {
    return dynamic_cast<PanEffect*>(&previous) != nullptr;
}

}  // namespace ondra
