#include "effects/dynamics/compressor.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/envelope.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

CompressorEffect::CompressorEffect(int sample_rate, int channels, float threshold_db,
                                   float ratio_value, float attack_ms, float release_ms,
                                   float makeup_db)
    : threshold(db_to_gain(threshold_db)),
      ratio(floor_keeping_nan(ratio_value, 1.0f)),
      attack_coeff(time_coefficient(attack_ms, sample_rate)),
      release_coeff(time_coefficient(release_ms, sample_rate)),
      makeup_gain(db_to_gain(makeup_db)),
      envelopes(static_cast<std::size_t>(channels), 0.0f) {}

void CompressorEffect::process(float* data, std::size_t frames, int channels,
                               std::size_t block_size, unsigned workers) {
    const float thr = threshold;
    // Gain exponent of the hard-knee curve: (envelope / threshold)^(1/ratio - 1).
    const float exponent = 1.0f / ratio - 1.0f;
    const float atk = attack_coeff;
    const float rel = release_coeff;
    const float makeup = makeup_gain;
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
                const auto above = (e > thr) && (e > 0.0f);
                set_lanes_where<G>(x, above, [x, e, thr, exponent](int l) {
                    return lane(x, l) * powf(lane(e, l) / thr, exponent);
                });
                store_group<G>(p + k * stride, x * makeup);
            }
            store_group<G>(env + first, e);
        });
}

}  // namespace ondra
