#include "effects/dynamics/gain_law.hpp"

#include "effects/parallel.hpp"

namespace ondra {

template <class Law>
void EnvelopeDynamicsEffect<Law>::process(float* data, std::size_t frames, int channels,
                                          std::size_t block_size, unsigned workers) {
    const Law rule = law;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    float* env = envelopes.data();
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [=](auto lanes, int first, float* p, std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            V e = load_group<G>(env + first);
            for (std::size_t k = 0; k < n; ++k) {
                V x = load_group<G>(p + k * stride);
                e = follow_peak(x, e, atk, rel);
                set_lanes_where<G>(x, rule.acts(e), [x, e, rule](int l) {
                    return rule.apply(lane(x, l), lane(e, l));
                });
                store_group<G>(p + k * stride, rule.output(x));
            }
            store_group<G>(env + first, e);
        });
}

// The envelopes carry on; the new law and times act on them from the first
// frame after a change.
template <class Law>
bool EnvelopeDynamicsEffect<Law>::take_state(Effect& previous) {
    auto* old = dynamic_cast<EnvelopeDynamicsEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    carry_values(envelopes, old->envelopes);
    return true;
}

template class EnvelopeDynamicsEffect<CompressionLaw>;
template class EnvelopeDynamicsEffect<ExpansionLaw>;
template class EnvelopeDynamicsEffect<UpwardCompressionLaw>;

}  // namespace ondra
