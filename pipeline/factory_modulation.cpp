#include "effects/modulation/auto_pan.hpp"
#include "effects/modulation/delay.hpp"
#include "effects/modulation/modulated_delay.hpp"
#include "effects/modulation/pan.hpp"
#include "effects/modulation/ping_pong_delay.hpp"
#include "effects/modulation/rotary_speaker.hpp"
#include "effects/modulation/stereo_width.hpp"
#include "effects/modulation/tremolo.hpp"
#include "effects/blocks/units.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

// Defaults of the three modulated-delay types; keys are read in the order
// feedback, mix, rate_hz, depth_ms, delay_ms.
struct ModulatedDelayDefaults {
    float feedback;
    float mix;
    float rate_hz;
    float depth_ms;
    float delay_ms;
    bool wet_only;
};

std::unique_ptr<Effect> build_modulated_delay(const py::dict& spec, int sample_rate, int channels,
                                              const ModulatedDelayDefaults& d) {
    const float feedback = float_param(spec, "feedback", d.feedback);
    const float mix = float_param(spec, "mix", d.mix);
    const float rate_hz = float_param(spec, "rate_hz", d.rate_hz);
    const float depth_ms = float_param(spec, "depth_ms", d.depth_ms);
    const float delay_ms = float_param(spec, "delay_ms", d.delay_ms);
    // Neighbouring channels' LFOs are a quarter cycle (pi/2 radians) apart.
    return std::make_unique<ModulatedDelayEffect>(static_cast<float>(sample_rate), channels,
                                                  delay_ms, depth_ms, rate_hz, mix, feedback,
                                                  d.wet_only, kHalfPi);
}

}  // namespace

void add_modulation_builders(std::vector<EffectBuilder>& table) {
    table.push_back({"tremolo", [](const py::dict& spec, int sr, int ch) -> std::unique_ptr<Effect> {
                         const float depth = float_param(spec, "depth", 0.5f);
                         const float rate_hz = float_param(spec, "rate_hz", 5.0f);
                         return std::make_unique<TremoloEffect>(sr, ch, depth, rate_hz);
                     }});
    table.push_back({"delay", [](const py::dict& spec, int sr, int ch) -> std::unique_ptr<Effect> {
                         const float mix = float_param(spec, "mix", 0.2f);
                         const float feedback = float_param(spec, "feedback", 0.35f);
                         const float delay_ms = float_param(spec, "delay_ms", 150.0f);
                         return std::make_unique<DelayEffect>(sr, ch, mix, feedback, delay_ms);
                     }});
    table.push_back(
        {"ping_pong_delay", [](const py::dict& spec, int sr, int ch) -> std::unique_ptr<Effect> {
             const float mix = float_param(spec, "mix", 0.3f);
             const float feedback = float_param(spec, "feedback", 0.55f);
             const float delay_ms = float_param(spec, "delay_ms", 180.0f);
             return std::make_unique<PingPongDelayEffect>(sr, ch, mix, feedback, delay_ms);
         }});
    table.push_back({"chorus", [](const py::dict& spec, int sr, int ch) {
                         return build_modulated_delay(spec, sr, ch,
                                                      {0.12f, 0.35f, 0.9f, 7.5f, 18.0f, false});
                     }});
    table.push_back({"flanger", [](const py::dict& spec, int sr, int ch) {
                         return build_modulated_delay(spec, sr, ch,
                                                      {0.35f, 0.45f, 0.25f, 1.8f, 2.5f, false});
                     }});
    table.push_back({"vibrato", [](const py::dict& spec, int sr, int ch) {
                         return build_modulated_delay(spec, sr, ch,
                                                      {0.0f, 1.0f, 5.0f, 3.5f, 5.5f, true});
                     }});
    table.push_back({"auto_pan", [](const py::dict& spec, int sr, int) -> std::unique_ptr<Effect> {
                         const float depth = float_param(spec, "depth", 1.0f);
                         const float rate_hz = float_param(spec, "rate_hz", 0.35f);
                         return std::make_unique<AutoPanEffect>(sr, depth, rate_hz);
                     }});
    table.push_back(
        {"rotary_speaker", [](const py::dict& spec, int sr, int ch) -> std::unique_ptr<Effect> {
             const float crossover_hz = float_param(spec, "crossover_hz", 900.0f);
             const float mix = float_param(spec, "mix", 0.65f);
             const float depth = float_param(spec, "depth", 0.7f);
             const float rate_hz = float_param(spec, "rate_hz", 0.8f);
             return std::make_unique<RotarySpeakerEffect>(sr, ch, crossover_hz, mix, depth,
                                                          rate_hz);
         }});
    table.push_back({"pan", [](const py::dict& spec, int, int) -> std::unique_ptr<Effect> {
                         return std::make_unique<PanEffect>(float_param(spec, "position", 0.0f));
                     }});
    table.push_back({"stereo_width", [](const py::dict& spec, int, int) -> std::unique_ptr<Effect> {
                         return std::make_unique<StereoWidthEffect>(float_param(spec, "width", 1.0f));
                     }});
}

}  // namespace ondra
