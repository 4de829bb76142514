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
constexpr const char* kMix = "0 to 1";
constexpr const char* kFeedback = "-1 to 1";
constexpr const char* kRate = "at least 0.01";
constexpr const char* kFractionalDelay = "at least 0.001 ms and 1 sample";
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
        {Key<P>("feedback", &P::feedback, defaults.feedback).clamp(kFeedback).example(examples.feedback),
         Key<P>("mix", &P::mix, defaults.mix).clamp(kMix).example(examples.mix).acts(mixed),
         Key<P>("rate_hz", &P::rate_hz, defaults.rate_hz).unit("Hz").clamp(kRate).example(examples.rate_hz),
         Key<P>("depth_ms", &P::depth_ms, defaults.depth_ms)
             .unit("ms")
             .clamp("none; a negative depth sweeps below the base delay")
             .example(examples.depth_ms)
             .sizes_memory(),
         Key<P>("delay_ms", &P::delay_ms, defaults.delay_ms)
             .unit("ms")
             .clamp(kFractionalDelay)
             .example(examples.delay_ms)
             .sizes_memory()},
        [output](const P& params, int sample_rate, int channels) -> std::unique_ptr<Effect> {
            return std::make_unique<ModulatedDelayEffect>(params, static_cast<float>(sample_rate),
                                                          channels, output);
        });
}

}  // namespace

EffectType tremolo_type() {
    using P = TremoloParams;
    return effect_type<P>(
        "tremolo", kFamily, "amplitude modulation by a sine LFO, gain between 1 - depth and 1",
        {Key<P>("depth", &P::depth, 0.5f).clamp(kMix).example(0.9f),
         Key<P>("rate_hz", &P::rate_hz, 5.0f).unit("Hz").clamp(kRate).example(2.0f)},
        construct<TremoloEffect, P>);
}

EffectType delay_type() {
    using P = DelayParams;
    return effect_type<P>(
        "delay", kFamily, "feedback echo of a whole number of samples, one line per channel",
        {Key<P>("mix", &P::mix, 0.2f).clamp(kMix).example(0.6f),
         Key<P>("feedback", &P::feedback, 0.35f).clamp(kFeedback).example(0.9f).probe("delay_ms", kShortDelayMs),
         Key<P>("delay_ms", &P::delay_ms, 150.0f)
             .unit("ms")
             .clamp("rounded to whole samples, at least 1 sample")
             .example(20.0f)
             .sizes_memory()},
        construct<DelayEffect, P>);
}

EffectType ping_pong_delay_type() {
    using P = DelayParams;
    return effect_type<P>(
        "ping_pong_delay", kFamily,
        "feedback echo alternating between channels 0 and 1, fractional delay",
        {Key<P>("mix", &P::mix, 0.3f).clamp(kMix).example(0.6f),
         Key<P>("feedback", &P::feedback, 0.55f).clamp(kFeedback).example(0.9f).probe("delay_ms", kShortDelayMs),
         Key<P>("delay_ms", &P::delay_ms, 180.0f).unit("ms").clamp(kFractionalDelay).example(20.0f).sizes_memory()},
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
        {Key<P>("depth", &P::depth, 1.0f).clamp(kMix).example(0.3f),
         Key<P>("rate_hz", &P::rate_hz, 0.35f).unit("Hz").clamp(kRate).example(4.0f)},
        construct<AutoPanEffect, P>);
}

EffectType rotary_speaker_type() {
    using P = RotarySpeakerParams;
    return effect_type<P>(
        "rotary_speaker", kFamily,
        "rotating horn (panned, level-modulated) over a level-modulated low rotor",
        {Key<P>("crossover_hz", &P::crossover_hz, 900.0f)
             .unit("Hz")
             .clamp("5 Hz to 0.499 x sample rate")
             .example(300.0f),
         Key<P>("mix", &P::mix, 0.65f).clamp(kMix).example(0.2f),
         Key<P>("depth", &P::depth, 0.7f).clamp(kMix).example(0.2f),
         Key<P>("rate_hz", &P::rate_hz, 0.8f)
             .unit("Hz")
             .clamp("at least 0.01 (rotor: 0.62 x rate, at least 0.01)")
             .example(6.0f)},
        construct<RotarySpeakerEffect, P>);
}

EffectType pan_type() {
    using P = PanParams;
    return effect_type<P>("pan", kFamily, "fixed constant-power pan of channels 0 and 1",
                          {Key<P>("position", &P::position, 0.0f).clamp("-1 to 1").example(-0.6f)},
                          construct<PanEffect, P>);
}

EffectType stereo_width_type() {
    using P = StereoWidthParams;
    return effect_type<P>("stereo_width", kFamily, "mid/side width of channels 0 and 1",
                          {Key<P>("width", &P::width, 1.0f).clamp("at least 0").example(1.8f)},
                          construct<StereoWidthEffect, P>);
}

}  // namespace ondra
