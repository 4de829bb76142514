#include "effects/filters/filter.hpp"

#include <algorithm>

#include "effects/blocks/floors.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {

// n frames of a channel group through K sections (K known at compile time, so
// the section memories stay in registers). The coefficients are taken by
// value: a copy that no store to the samples can alias stays in registers.
template <int G, int K>
void run_sections(const BiquadCoefficients c, float* x, std::size_t n, std::size_t stride,
                  group_t<G>* s1, group_t<G>* s2) {
    group_t<G> m1[K];
    group_t<G> m2[K];
    for (int k = 0; k < K; ++k) {
        m1[k] = s1[k];
        m2[k] = s2[k];
    }
    for (std::size_t i = 0; i < n; ++i) {
        group_t<G> v = load_group<G>(x + i * stride);
        for (int k = 0; k < K; ++k) {
            v = biquad_step(c, v, m1[k], m2[k]);
        }
        store_group<G>(x + i * stride, v);
    }
    for (int k = 0; k < K; ++k) {
        s1[k] = m1[k];
        s2[k] = m2[k];
    }
}
}  // namespace

FilterEffect::FilterEffect(FilterKind kind, const FilterParams& params, int sample_rate, int channels)
    : stages(at_least(params.stages, 1)), sections(stages, channels) {
    const float fs = static_cast<float>(sample_rate);
    // A NaN slope or Q becomes the floor.
    const float S = floor_replacing_nan(params.slope, 0.001f);
    const float Q = floor_replacing_nan(params.q, 0.001f);
    coefficients = design_biquad(kind, clamp_filter_frequency(params.frequency_hz, fs), Q,
                                 params.gain_db, S, fs);
}

void FilterEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                           unsigned workers) {
    const BiquadCoefficients c = coefficients;
    const int n_stages = stages;
    for_each_channel_group(data, frames, channels, block_size, workers,
                           [this, c, n_stages](auto lanes, int first, float* x, std::size_t n,
                                               std::size_t stride) {
        constexpr int G = decltype(lanes)::value;
        // Up to kChunk sections at a time, sample by sample through all of
        // them: every sample still passes sections 0, 1, ... in order with the
        // same arithmetic, while the sections' recursions overlap in time and
        // the group's channels run side by side in vector lanes. Longer
        // cascades take the block again for the next chunk of sections.
        constexpr int kChunk = 8;
        for (int k0 = 0; k0 < n_stages; k0 += kChunk) {
            const int count = std::min(kChunk, n_stages - k0);
            group_t<G> s1[kChunk] = {};
            group_t<G> s2[kChunk] = {};
            for (int k = 0; k < count; ++k) {
                s1[k] = sections.load_s1<G>(k0 + k, first);
                s2[k] = sections.load_s2<G>(k0 + k, first);
            }
            switch (count) {
                case 1: run_sections<G, 1>(c, x, n, stride, s1, s2); break;
                case 2: run_sections<G, 2>(c, x, n, stride, s1, s2); break;
                case 3: run_sections<G, 3>(c, x, n, stride, s1, s2); break;
                case 4: run_sections<G, 4>(c, x, n, stride, s1, s2); break;
                case 5: run_sections<G, 5>(c, x, n, stride, s1, s2); break;
                case 6: run_sections<G, 6>(c, x, n, stride, s1, s2); break;
                case 7: run_sections<G, 7>(c, x, n, stride, s1, s2); break;
                default: run_sections<G, kChunk>(c, x, n, stride, s1, s2); break;
            }
            for (int k = 0; k < count; ++k) {
                sections.store<G>(k0 + k, first, s1[k], s2[k]);
            }
        }
    });
}

// The sections both cascades have keep their memories; added sections start
// silent, and the memories of dropped ones are let go. The new coefficients
// act from the first frame on the carried memories.
bool FilterEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<FilterEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    sections.carry_from(old->sections);
    return true;
}

}  // namespace ondra
