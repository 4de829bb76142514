#include "effects/filters/deesser.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {
BiquadCoefficients sidechain_highpass(float frequency_hz, float fs) {
    return design_biquad(FilterKind::highpass, clamp_filter_frequency(frequency_hz, fs), kButterworthQ,
                         0.0f, 1.0f, fs);
}
}  // namespace

DeEsserEffect::DeEsserEffect(const DeEsserParams& params, int sample_rate, int channels)
    : sidechain(sidechain_highpass(params.frequency_hz, static_cast<float>(sample_rate))),
      threshold(db_to_gain(params.threshold_db)),
      ratio(floor_replacing_nan(params.ratio, 1.0f)),
      attack_coeff(time_coefficient(params.attack_ms, sample_rate)),
      release_coeff(time_coefficient(params.release_ms, sample_rate)),
      amount(clamp_keeping_nan(params.amount, 0.0f, 1.0f)),
      sidechain_state(1, channels),
      envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void DeEsserEffect::process(float* data, std::size_t frames, int channels, std::size_t block_size,
                            unsigned workers) {
    const BiquadCoefficients hp = sidechain;
    const float thr = threshold;
    const float exponent = 1.0f / ratio - 1.0f;  // of the compressor gain (e / thr)^exponent
    const float attack = attack_coeff;
    const float release = release_coeff;
    const float amount_applied = amount;
    for_each_channel_group(
        data, frames, channels, block_size, workers,
        [this, hp, thr, exponent, attack, release, amount_applied](auto lanes, int first, float* x,
                                                          std::size_t n, std::size_t stride) {
            constexpr int G = decltype(lanes)::value;
            using V = group_t<G>;
            V s1 = sidechain_state.load_s1<G>(0, first);
            V s2 = sidechain_state.load_s2<G>(0, first);
            V e = load_group<G>(envelopes.data() + first);
            for (std::size_t i = 0; i < n; ++i) {
                const V in = load_group<G>(x + i * stride);
                e = follow_peak(biquad_step(hp, in, s1, s2), e, attack, release);
                // The reduction, 1 - compressor gain, while the high band is
                // above the threshold (powf only then), 0 elsewhere.
                V reduction{};
                const auto above = (e > thr) && (e > 0.0f);
                set_lanes_where<G>(reduction, above, [e, thr, exponent](int l) {
                    return 1.0f - powf(lane(e, l) / thr, exponent);
                });
                store_group<G>(x + i * stride, (1.0f - reduction * amount_applied) * in);
            }
            sidechain_state.store<G>(0, first, s1, s2);
            store_group<G>(envelopes.data() + first, e);
        });
}

// The sidechain highpass memories and the envelopes carry on.
bool DeEsserEffect::take_state(Effect& previous) {
    auto* old = dynamic_cast<DeEsserEffect*>(&previous);
    if (old == nullptr) {
        return false;
    }
    sidechain_state.carry_from(old->sidechain_state);
    carry_values(envelopes, old->envelopes);
    return true;
}

}  // namespace ondra
