#include "effects/dynamics/upward_compressor.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

UpwardCompressorEffect::UpwardCompressorEffect(int sample_rate, int channels,
                                               float threshold_db, float ratio_value,
                                               float attack_ms, float release_ms,
                                               float max_gain_db)
    : threshold(db_to_gain(threshold_db)),
      ratio(floor_keeping_nan(ratio_value, 1.0f)),
      attack_coeff(time_coefficient(attack_ms, sample_rate)),
      release_coeff(time_coefficient(release_ms, sample_rate)),
      max_gain(db_to_gain(max_gain_db)),
      envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void UpwardCompressorEffect::process(float* data, std::size_t frames, int channels,
                                     std::size_t block_size, unsigned workers) {
    const float thr = threshold;
    // Gain exponent below the knee: (threshold / envelope)^((ratio - 1) / ratio).
    const float exponent = (ratio - 1.0f) / ratio;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    const float cap = max_gain;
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
                // An envelope of exactly 0 (silence) keeps unity gain; the
                // 1e-6 floor bounds the ratio for envelopes just above 0.
                const auto below = (e > 0.0f) && (e < thr);
                set_lanes_where<G>(x, below, [x, e, thr, exponent, cap](int l) {
                    const float g = powf(thr / floor_keeping_nan(lane(e, l), 1e-6f), exponent);
                    return lane(x, l) * std::min(g, cap);
                });
                store_group<G>(p + k * stride, x);
            }
            store_group<G>(env + first, e);
        });
}

}  // namespace ondra
