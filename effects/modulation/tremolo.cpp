#include "effects/modulation/tremolo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/lfo.hpp"
#include "effects/parallel.hpp"

namespace ondra {

TremoloEffect::TremoloEffect(const TremoloParams& params, int sample_rate, int channels)
    : phase_inc(phase_increment(floor_replacing_nan(params.rate_hz, 0.01f),
                                static_cast<float>(sample_rate))),
      depth(clamp_keeping_nan(params.depth, 0.0f, 1.0f)),
      phases(static_cast<std::size_t>(channels), 0.0f) {}

void TremoloEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                            unsigned workers) {
    const float inc = phase_inc;
    const float d = depth;
    const float floor_gain = 1.0f - depth;
    // One LFO step: the gain at phase phi (radians), then the next phase,
    // wrapped once (an increment of 2 pi or more keeps growing).
    const auto gain_at = [d, floor_gain](float phi) {
        return unipolar(sinf(phi)) * d + floor_gain;
    };
    const auto advance = [inc](float phi) { return advance_phase_wrap_once(phi, inc); };
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [&](auto lanes, int first, float* x, std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            float* const phase = phases.data() + first;
            bool shared = true;
            for (int l = 1; l < G; ++l) {
                shared = shared && std::memcmp(&phase[l], &phase[0], sizeof(float)) == 0;
            }
            if (shared) {
                // The channels' phases start equal and advance alike, so one
                // sine per frame serves the whole group (same input, same bits).
                float phi = phase[0];
                for (std::size_t k = 0; k < n; ++k) {
                    const float g = gain_at(phi);
                    store_group<G>(x + k * stride, g * load_group<G>(x + k * stride));
                    phi = advance(phi);
                }
                for (int l = 0; l < G; ++l) {
                    phase[l] = phi;
                }
            } else {
                for (int l = 0; l < G; ++l) {
                    float phi = phase[l];
                    for (std::size_t k = 0; k < n; ++k) {
                        x[k * stride + l] = gain_at(phi) * x[k * stride + l];
                        phi = advance(phi);
                    }
                    phase[l] = phi;
                }
            }
        });
}

// Each channel's phase carries on and advances by the new increment.
bool TremoloEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<TremoloEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    carry_values(phases, old->phases);
    return true;
}

}  // namespace ondra
