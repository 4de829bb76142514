// Parameter tables of the delay, modulation and stereo types.
#include "effects/modulation/auto_pan.hpp"
#include "effects/modulation/delay.hpp"
#include "effects/modulation/modulated_delay.hpp"
#include "effects/modulation/pan.hpp"
#include "effects/modulation/ping_pong_delay.hpp"
#include "effects/modulation/rotary_speaker.hpp"
#include "effects/modulation/stereo_width.hpp"
#include "effects/modulation/tremolo.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "delay, modulation and stereo";

template <class P>
Key<P> mix_key(const char* key, float P::*field, float default_value, float example) {
    return Key<P>(key, field, default_value, kAmount).within(0.0, 1.0).example(example);
}

template <class P>
Key<P> feedback_key(float P::*field, float default_value, float example) {
    return Key<P>("feedback", field, default_value, kAmount).within(-1.0, 1.0).example(example);
}

// LFO rates below 0.01 Hz count as 0.01 Hz.
template <class P>
Key<P> rate_key(float P::*field, float default_hz, float example_hz) {
    return Key<P>("rate_hz", field, default_hz, kHertz).at_least(0.01).example(example_hz);
}

// A delay read at a fractional position: at least 0.001 ms and one sample.
template <class P>
Key<P> fractional_delay_key(float P::*field, float default_ms, float example_ms) {
    return Key<P>("delay_ms", field, default_ms, kMilliseconds)
        .at_least(0.001)
        .at_least_samples(1.0)
        .example(example_ms)
        .sizes_memory();
}
// Feedback is first heard two delays after the input, so it is checked with a
// delay short enough for the catalogue's 200 ms probe signal.
constexpr float kShortDelayMs = 40.0f;

// Chorus, flanger and vibrato share their keys and differ in defaults (and
// examples), given in key order; the vibrato reads mix but outputs the
// delayed signal alone.
struct SweptDelay {
    float feedback, mix, rate_hz, depth_ms, delay_ms;
};

EffectType modulated_delay_type(const char* name, const char* summary, const SweptDelay& defaults,
                                const SweptDelay& examples, ModulatedDelayEffect::Output output) {
    using P = ModulatedDelayParams;
    const bool mixed = output == ModulatedDelayEffect::Output::mixed;
    return effect_type<P>(
        name, kFamily, summary,
        {feedback_key<P>(&P::feedback, defaults.feedback, examples.feedback),
         mix_key<P>("mix", &P::mix, defaults.mix, examples.mix).acts(mixed),
         rate_key<P>(&P::rate_hz, defaults.rate_hz, examples.rate_hz),
         Key<P>("depth_ms", &P::depth_ms, defaults.depth_ms, kMilliseconds)
             .note("a negative depth sweeps below the base delay")
             .example(examples.depth_ms)
             .sizes_memory(),
         fractional_delay_key<P>(&P::delay_ms, defaults.delay_ms, examples.delay_ms)},
        [output](const P& params, int sample_rate, int channels) -> std::unique_ptr<Effect> {
            return std::make_unique<ModulatedDelayEffect>(params, static_cast<float>(sample_rate),
                                                          channels, output);
        });
}

EffectType tremolo_type() {
    using P = TremoloParams;
    return effect_type<P>(
        "tremolo", kFamily, "amplitude modulation by a sine LFO, gain between 1 - depth and 1",
        {mix_key<P>("depth", &P::depth, 0.5f, 0.9f), rate_key<P>(&P::rate_hz, 5.0f, 2.0f)},
        construct<TremoloEffect, P>);
}

EffectType delay_type() {
    using P = DelayParams;
    return effect_type<P>(
        "delay", kFamily, "feedback echo of a whole number of samples, one line per channel",
        {mix_key<P>("mix", &P::mix, 0.2f, 0.6f),
         feedback_key<P>(&P::feedback, 0.35f, 0.9f).probe("delay_ms", kShortDelayMs),
         Key<P>("delay_ms", &P::delay_ms, 150.0f, kMilliseconds)
             .rounds_to_samples()
             .at_least_samples(1.0)
             .example(20.0f)
             .sizes_memory()},
        construct<DelayEffect, P>);
}

EffectType ping_pong_delay_type() {
    using P = DelayParams;
    return effect_type<P>(
        "ping_pong_delay", kFamily,
        "feedback echo alternating between channels 0 and 1, fractional delay",
        {mix_key<P>("mix", &P::mix, 0.3f, 0.6f),
         feedback_key<P>(&P::feedback, 0.55f, 0.9f).probe("delay_ms", kShortDelayMs),
         fractional_delay_key<P>(&P::delay_ms, 180.0f, 20.0f)},
        construct<PingPongDelayEffect, P>);
}

EffectType chorus_type() {
    return modulated_delay_type("chorus", "delay line swept by a sine LFO, mixed with the dry signal",
                                // feedback, mix, rate_hz, depth_ms, delay_ms
                                {0.12f, 0.35f, 0.9f, 7.5f, 18.0f}, {0.6f, 0.8f, 3.0f, 2.0f, 8.0f},
                                ModulatedDelayEffect::Output::mixed);
}

EffectType flanger_type() {
    return modulated_delay_type("flanger",
                                "short delay line swept by a sine LFO, mixed with the dry signal",
                                // feedback, mix, rate_hz, depth_ms, delay_ms
                                {0.35f, 0.45f, 0.25f, 1.8f, 2.5f}, {-0.6f, 0.8f, 1.0f, 4.0f, 1.0f},
                                ModulatedDelayEffect::Output::mixed);
}

EffectType vibrato_type() {
    return modulated_delay_type("vibrato", "delay line swept by a sine LFO, delayed signal only",
                                // feedback, mix, rate_hz, depth_ms, delay_ms
                                {0.0f, 1.0f, 5.0f, 3.5f, 5.5f}, {0.4f, 1.0f, 2.0f, 1.0f, 2.0f},
                                ModulatedDelayEffect::Output::wet_only);
}

EffectType auto_pan_type() {
    using P = AutoPanParams;
    return effect_type<P>(
        "auto_pan", kFamily, "constant-power pan of channels 0 and 1 swept by a sine LFO",
        {mix_key<P>("depth", &P::depth, 1.0f, 0.3f), rate_key<P>(&P::rate_hz, 0.35f, 4.0f)},
        construct<AutoPanEffect, P>);
}

EffectType rotary_speaker_type() {
    using P = RotarySpeakerParams;
    return effect_type<P>(
        "rotary_speaker", kFamily,
        "rotating horn (panned, level-modulated) over a level-modulated low rotor",
        {Key<P>("crossover_hz", &P::crossover_hz, 900.0f, kHertz)
             .at_least(5.0)
             .below_rate(0.499)
             .example(300.0f),
         mix_key<P>("mix", &P::mix, 0.65f, 0.2f),
         mix_key<P>("depth", &P::depth, 0.7f, 0.2f),
         rate_key<P>(&P::rate_hz, 0.8f, 6.0f).note("the rotor turns at 0.62 x rate, at least 0.01 Hz")},
        construct<RotarySpeakerEffect, P>);
}

EffectType pan_type() {
    using P = PanParams;
    return effect_type<P>("pan", kFamily, "fixed constant-power pan of channels 0 and 1",
                          {Key<P>("position", &P::position, 0.0f, kAmount).within(-1.0, 1.0).example(-0.6f)},
                          construct<PanEffect, P>);
}

EffectType stereo_width_type() {
    using P = StereoWidthParams;
    return effect_type<P>("stereo_width", kFamily, "mid/side width of channels 0 and 1",
                          {Key<P>("width", &P::width, 1.0f, kAmount).at_least(0.0).example(1.8f)},
                          construct<StereoWidthEffect, P>);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> modulation_types() {
    return {tremolo_type(), delay_type(),          ping_pong_delay_type(), chorus_type(),
            flanger_type(), vibrato_type(),        auto_pan_type(),        rotary_speaker_type(),
            pan_type(),     stereo_width_type()};
}

}  // namespace ondra
