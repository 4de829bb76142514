#include "effects/filters/phaser.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/lfo.hpp"
#include "effects/simd.hpp"

namespace ondra {

namespace {
// Groups of kLanes channels (the last one padded).
std::size_t group_count(int channels) {
    return (static_cast<std::size_t>(channels) + kLanes - 1) / kLanes;
}
}  // namespace

PhaserEffect::PhaserEffect(const PhaserParams& params, int sample_rate_hz, int channels)
    : sample_rate(static_cast<float>(sample_rate_hz)),
      rate_hz(floor_keeping_nan(params.rate_hz, 0.01f)),
      depth(clamp_keeping_nan(params.depth, 0.0f, 1.0f)),
      center_hz(floor_keeping_nan(params.center_hz, 80.0f)),
      feedback(clamp_keeping_nan(params.feedback, -1.0f, 1.0f)),
      mix(clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      stages(at_least(params.stages, 1)),
      allpass_state(group_count(channels) * static_cast<std::size_t>(stages) * 2 * kLanes, 0.0f),
      last_outputs(group_count(channels) * kLanes, 0.0f),
      frame_counter(0) {}

// `count` frames of one group of G channels through their all-pass chains,
// one coefficient per frame. The chain output is fed back into the next
// frame, so a frame's stages follow one another; the group's channels run
// side by side in lanes, and the stage memories (read a frame after they were
// written) stay off that path.
template <int G>
void PhaserEffect::run_chains(const float* coefficients, std::size_t count, float* frames,
                              std::size_t stride, std::size_t group) {
    using V = group_t<G>;
    const std::size_t n_stages = static_cast<std::size_t>(stages);
    const float wet = mix;
    const float dry = 1.0f - mix;
    const float fb = feedback;
    float* const memory = allpass_state.data() + group * n_stages * 2 * kLanes;
    float* const last_out = last_outputs.data() + group * kLanes;
    V last = load_group<G>(last_out);
    for (std::size_t k = 0; k < count; ++k) {
        const float u = coefficients[k];
        const float neg_u = -u;
        const V in = load_group<G>(frames + k * stride);
        V v = last * fb + in;
        for (std::size_t s = 0; s < n_stages; ++s) {
            float* const m = memory + s * 2 * kLanes;
            const V y = (v * neg_u + load_group<G>(m)) + load_group<G>(m + kLanes) * u;
            store_group<G>(m, v);
            store_group<G>(m + kLanes, y);
            v = y;
        }
        last = v;
        store_group<G>(frames + k * stride, v * wet + in * dry);
    }
    store_group<G>(last_out, last);
}

void PhaserEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                           unsigned) {
    const float fs = sample_rate;
    const float upper = floor_replacing_nan(0.45f * fs, 80.0f);  // highest swept frequency, Hz
    const float omega = angular_speed(rate_hz);                  // LFO radians per second
    const float sweep = depth * 1.65f;
    const std::size_t stride = static_cast<std::size_t>(channels);

    // The counter and the chains carry on from frame to frame, so the block
    // length cannot change the result. Frames go in chunks: first the all-pass
    // coefficient of every frame of the chunk (the LFO needs only the frame
    // count), then each group of channels through its chains.
    constexpr std::size_t kChunk = 256;
    float coefficient[kChunk];
    std::uint64_t n = frame_counter;
    for (std::size_t f0 = 0; f0 < frames; f0 += kChunk) {
        const std::size_t count = std::min(kChunk, frames - f0);
        for (std::size_t k = 0; k < count; ++k) {
            const float l = sinf(phase_at_frame(n + k, fs, omega));
            float f = (sweep * unipolar(l) + 0.35f) * center_hz;  // Hz
            f = std::min(upper, floor_replacing_nan(f, 80.0f));
            const float t = tanf((f * kPi) / fs);
            coefficient[k] = (1.0f - t) / floor_replacing_nan(1.0f + t, 1e-6f);
        }
        n += count;
        for (std::size_t first = 0; first < stride; first += kLanes) {
            float* const block = data + f0 * stride + first;
            const std::size_t group = first / kLanes;
            switch (std::min<std::size_t>(kLanes, stride - first)) {
                case 1: run_chains<1>(coefficient, count, block, stride, group); break;
                case 2: run_chains<2>(coefficient, count, block, stride, group); break;
                case 3: run_chains<3>(coefficient, count, block, stride, group); break;
                default: run_chains<4>(coefficient, count, block, stride, group); break;
            }
        }
    }
    frame_counter = n;
}

// Each channel keeps the memories of the stages both chains have (added
// stages start silent) and its last chain output; the LFO carries on from the
// phase it had reached (see frame_at_same_phase).
bool PhaserEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<PhaserEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    const std::size_t per_stage = 2 * kLanes;  // x1 and y1 of a group's four lanes
    const std::size_t kept = static_cast<std::size_t>(std::min(stages, old->stages)) * per_stage;
    const std::size_t groups = last_outputs.size() / kLanes;
    for (std::size_t g = 0; g < groups && g < old->last_outputs.size() / kLanes; ++g) {
        std::copy_n(old->allpass_state.data() + g * static_cast<std::size_t>(old->stages) * per_stage,
                    kept, allpass_state.data() + g * static_cast<std::size_t>(stages) * per_stage);
    }
    carry_values(last_outputs, old->last_outputs);
    frame_counter = frame_at_same_phase(old->frame_counter, old->rate_hz, rate_hz);
    return true;
}

}  // namespace ondra
