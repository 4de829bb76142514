#include "effects/dynamics/compressor.hpp"
#include "effects/dynamics/expander.hpp"
#include "effects/dynamics/limiter.hpp"
#include "effects/dynamics/noise_gate.hpp"
#include "effects/dynamics/transient_shaper.hpp"
#include "effects/dynamics/upward_compressor.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

// Each builder reads its keys one statement at a time, in a fixed order, so the
// first key that fails to convert is the error the caller sees.
void add_dynamics_builders(std::vector<EffectBuilder>& table) {
    table.push_back({"compressor", [](const py::dict& spec, int sample_rate,
                                      int channels) -> std::unique_ptr<Effect> {
                         const float makeup_db = float_param(spec, "makeup_db", 0.0f);
                         const float release_ms = float_param(spec, "release_ms", 80.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 10.0f);
                         const float ratio = float_param(spec, "ratio", 4.0f);
                         const float threshold_db = float_param(spec, "threshold_db", -18.0f);
                         return std::make_unique<CompressorEffect>(sample_rate, channels,
                                                                   threshold_db, ratio, attack_ms,
                                                                   release_ms, makeup_db);
                     }});
    table.push_back({"upward_compression", [](const py::dict& spec, int sample_rate,
                                              int channels) -> std::unique_ptr<Effect> {
                         const float max_gain_db = float_param(spec, "max_gain_db", 18.0f);
                         const float release_ms = float_param(spec, "release_ms", 120.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 12.0f);
                         const float ratio = float_param(spec, "ratio", 2.0f);
                         const float threshold_db = float_param(spec, "threshold_db", -42.0f);
                         return std::make_unique<UpwardCompressorEffect>(
                             sample_rate, channels, threshold_db, ratio, attack_ms, release_ms,
                             max_gain_db);
                     }});
    table.push_back({"limiter", [](const py::dict& spec, int sample_rate,
                                   int channels) -> std::unique_ptr<Effect> {
                         const float release_ms = float_param(spec, "release_ms", 60.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 1.0f);
                         const float ceiling_db = float_param(spec, "ceiling_db", -1.0f);
                         return std::make_unique<LimiterEffect>(sample_rate, channels, ceiling_db,
                                                                attack_ms, release_ms);
                     }});
    table.push_back({"expander", [](const py::dict& spec, int sample_rate,
                                    int channels) -> std::unique_ptr<Effect> {
                         const float makeup_db = float_param(spec, "makeup_db", 0.0f);
                         const float release_ms = float_param(spec, "release_ms", 80.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 8.0f);
                         const float ratio = float_param(spec, "ratio", 2.0f);
                         const float threshold_db = float_param(spec, "threshold_db", -35.0f);
                         return std::make_unique<ExpanderEffect>(sample_rate, channels,
                                                                 threshold_db, ratio, attack_ms,
                                                                 release_ms, makeup_db);
                     }});
    table.push_back({"noise_gate", [](const py::dict& spec, int sample_rate,
                                      int channels) -> std::unique_ptr<Effect> {
                         const float floor_db = float_param(spec, "floor_db", -80.0f);
                         const float release_ms = float_param(spec, "release_ms", 60.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 3.0f);
                         const float threshold_db = float_param(spec, "threshold_db", -45.0f);
                         return std::make_unique<NoiseGateEffect>(sample_rate, channels,
                                                                  threshold_db, floor_db,
                                                                  attack_ms, release_ms);
                     }});
    table.push_back({"transient_shaper", [](const py::dict& spec, int sample_rate,
                                            int channels) -> std::unique_ptr<Effect> {
                         const float release_ms = float_param(spec, "release_ms", 120.0f);
                         const float attack_ms = float_param(spec, "attack_ms", 18.0f);
                         const float sustain = float_param(spec, "sustain", 0.2f);
                         const float attack = float_param(spec, "attack", 0.7f);
                         return std::make_unique<TransientShaperEffect>(
                             sample_rate, channels, attack, sustain, attack_ms, release_ms);
                     }});
}

}  // namespace ondra
