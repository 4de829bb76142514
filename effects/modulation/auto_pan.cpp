#include "effects/modulation/auto_pan.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/lfo.hpp"
#include "effects/blocks/pan.hpp"

namespace ondra {

AutoPanEffect::AutoPanEffect(const AutoPanParams& params, int sample_rate_hz, int)
    : sample_rate(static_cast<float>(sample_rate_hz)),
      rate_hz(floor_keeping_nan(params.rate_hz, 0.01f)),
      depth(clamp_keeping_nan(params.depth, 0.0f, 1.0f)) {}

void AutoPanEffect::process(float* data, std::size_t frames, int channels, std::size_t, unsigned) {
    if (channels < 2 || frames == 0) {
        return;
    }
    // The counter carries across blocks, so the block length cannot change
    // the result: the frames are walked in one run.
    const std::size_t nch = static_cast<std::size_t>(channels);
    const float sr = sample_rate;
    const float omega = angular_speed(rate_hz);  // LFO radians per second
    const float d = depth;
    std::uint64_t counter = frame_counter;
    for (std::size_t f = 0; f < frames; ++f) {
        float* const x = data + f * nch;
        const PanGains g = pan_gains(sinf(phase_at_frame(counter, sr, omega)) * d);
        x[0] = x[0] * g.left;
        x[1] = x[1] * g.right;
        ++counter;
    }
    frame_counter = counter;
}

// The LFO carries on from the phase it had reached (see frame_at_same_phase).
bool AutoPanEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<AutoPanEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    frame_counter = frame_at_same_phase(old->frame_counter, old->rate_hz, rate_hz);
    return true;
}

}  // namespace ondra
