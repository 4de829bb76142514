#include "effects/filters/deesser.hpp"
#include "effects/filters/dynamic_eq.hpp"
#include "effects/filters/filter.hpp"
#include "effects/filters/phaser.hpp"
#include "effects/blocks/units.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

// Keys are read one statement at a time, in the order below, so the first
// unusable value is the error reported.

template <FilterKind kind>
std::unique_ptr<Effect> build_filter(const py::dict& spec, int sample_rate, int channels,
                                     float default_frequency_hz, float default_q) {
    const int stages = int_param(spec, "stages", 1);
    const float slope = float_param(spec, "slope", 1.0f);
    const float gain_db = float_param(spec, "gain_db", 0.0f);
    const float q = float_param(spec, "q", default_q);
    const float frequency_hz = float_param(spec, "frequency_hz", default_frequency_hz);
    return std::make_unique<FilterEffect>(kind, stages, slope, gain_db, q, frequency_hz,
                                          sample_rate, channels);
}


std::unique_ptr<Effect> build_dynamic_eq(const py::dict& spec, int sample_rate, int channels) {
    const float release_ms = float_param(spec, "release_ms", 120.0f);
    const float attack_ms = float_param(spec, "attack_ms", 10.0f);
    const float q = float_param(spec, "q", 1.2f);
    const float cut_db = float_param(spec, "cut_db", -6.0f);
    const float threshold_db = float_param(spec, "threshold_db", -24.0f);
    const float frequency_hz = float_param(spec, "frequency_hz", 2800.0f);
    return std::make_unique<DynamicEQEffect>(release_ms, attack_ms, q, cut_db, threshold_db,
                                             frequency_hz, sample_rate, channels);
}

std::unique_ptr<Effect> build_deesser(const py::dict& spec, int sample_rate, int channels) {
    const float amount = float_param(spec, "amount", 1.0f);
    const float release_ms = float_param(spec, "release_ms", 60.0f);
    const float attack_ms = float_param(spec, "attack_ms", 2.0f);
    const float ratio = float_param(spec, "ratio", 4.0f);
    const float threshold_db = float_param(spec, "threshold_db", -28.0f);
    const float frequency_hz = float_param(spec, "frequency_hz", 6500.0f);
    return std::make_unique<DeEsserEffect>(amount, release_ms, attack_ms, ratio, threshold_db,
                                           frequency_hz, sample_rate, channels);
}

std::unique_ptr<Effect> build_phaser(const py::dict& spec, int sample_rate, int channels) {
    const int stages = int_param(spec, "stages", 4);
    const float mix = float_param(spec, "mix", 0.5f);
    const float feedback = float_param(spec, "feedback", 0.2f);
    const float center_hz = float_param(spec, "center_hz", 900.0f);
    const float depth = float_param(spec, "depth", 0.75f);
    const float rate_hz = float_param(spec, "rate_hz", 0.35f);
    return std::make_unique<PhaserEffect>(stages, mix, feedback, center_hz, depth, rate_hz,
                                          sample_rate, channels);
}

}  // namespace

void add_filter_builders(std::vector<EffectBuilder>& table) {
    table.push_back({"phaser", build_phaser});
    table.push_back({"dynamic_eq", build_dynamic_eq});
    // Default frequency (Hz) and Q of each kind.
    table.push_back({"lowpass", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::lowpass>(s, sr, ch, 8000.0f, kButterworthQ);
                     }});
    table.push_back({"highpass", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::highpass>(s, sr, ch, 120.0f, kButterworthQ);
                     }});
    table.push_back({"bandpass", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::bandpass>(s, sr, ch, 1200.0f, kButterworthQ);
                     }});
    table.push_back({"notch", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::notch>(s, sr, ch, 1200.0f, kButterworthQ);
                     }});
    table.push_back({"peak_eq", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::peak_eq>(s, sr, ch, 1000.0f, 1.0f);
                     }});
    table.push_back({"low_shelf", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::low_shelf>(s, sr, ch, 120.0f, kButterworthQ);
                     }});
    table.push_back({"high_shelf", [](const py::dict& s, int sr, int ch) {
                         return build_filter<FilterKind::high_shelf>(s, sr, ch, 8000.0f, kButterworthQ);
                     }});
    table.push_back({"deesser", build_deesser});
}

}  // namespace ondra
