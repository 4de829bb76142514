// Parameter tables of the dynamics types. Each reads its keys in the order
// below (the order the catalogue lists them is given by `listed`).
#include "effects/dynamics/gain_law.hpp"
#include "effects/dynamics/limiter.hpp"
#include "effects/dynamics/noise_gate.hpp"
#include "effects/dynamics/transient_shaper.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "dynamics processors";
constexpr const char* kTimeClamp = "below 0.001 ms counts as 0.001 ms";

template <class P>
Key<P> time_key(const char* key, float P::*field, float default_ms, float example_ms, int listed) {
    return Key<P>(key, field, default_ms).unit("ms").clamp(kTimeClamp).example(example_ms).listed(listed);
}

// Compressor, expander and upward compressor: threshold, ratio, times and one
// output level, read last to first.
struct LawDefaults {
    float threshold_db, ratio, attack_ms, release_ms, level_db;
    float threshold_example, ratio_example, attack_example, release_example, level_example;
};

std::vector<Key<EnvelopeDynamicsParams>> law_keys(const char* level_key,
                                                  float EnvelopeDynamicsParams::*level,
                                                  const LawDefaults& d) {
    using P = EnvelopeDynamicsParams;
    return {Key<P>(level_key, level, d.level_db).unit("dB").example(d.level_example).listed(4),
            time_key<P>("release_ms", &P::release_ms, d.release_ms, d.release_example, 3),
            time_key<P>("attack_ms", &P::attack_ms, d.attack_ms, d.attack_example, 2),
            Key<P>("ratio", &P::ratio, d.ratio).clamp("at least 1").example(d.ratio_example).listed(1),
            Key<P>("threshold_db", &P::threshold_db, d.threshold_db)
                .unit("dB")
                .example(d.threshold_example)
                .listed(0)};
}

}  // namespace

EffectType compressor_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "compressor", kFamily,
        "hard-knee downward compressor on each channel's peak envelope, then makeup gain",
        law_keys("makeup_db", &P::makeup_db, {-18.0f, 4.0f, 10.0f, 80.0f, 0.0f, -30.0f, 10.0f, 1.0f, 10.0f, 6.0f}),
        construct<CompressorEffect, P>);
}

EffectType upward_compression_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "upward_compression", kFamily,
        "raises material whose envelope is below the threshold, up to a maximum gain",
        law_keys("max_gain_db", &P::max_gain_db, {-42.0f, 2.0f, 12.0f, 120.0f, 18.0f, -30.0f, 4.0f, 1.0f, 2.0f, 6.0f}),
        construct<UpwardCompressorEffect, P>);
}

EffectType expander_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "expander", kFamily, "hard-knee downward expander below the threshold, then makeup gain",
        law_keys("makeup_db", &P::makeup_db, {-35.0f, 2.0f, 8.0f, 80.0f, 0.0f, -20.0f, 4.0f, 1.0f, 10.0f, 6.0f}),
        construct<ExpanderEffect, P>);
}

EffectType limiter_type() {
    using P = LimiterParams;
    return effect_type<P>(
        "limiter", kFamily, "smoothed gain towards the ceiling, then a hard clamp to +-ceiling",
        {time_key<P>("release_ms", &P::release_ms, 60.0f, 5.0f, 2),
         time_key<P>("attack_ms", &P::attack_ms, 1.0f, 10.0f, 1),
         Key<P>("ceiling_db", &P::ceiling_db, -1.0f).unit("dB").example(-6.0f).listed(0)},
        construct<LimiterEffect, P>);
}

EffectType noise_gate_type() {
    using P = NoiseGateParams;
    return effect_type<P>(
        "noise_gate", kFamily,
        "fades each channel to the floor gain below the threshold and to 1 at or above it",
        {Key<P>("floor_db", &P::floor_db, -80.0f).unit("dB").example(-20.0f).listed(1),
         time_key<P>("release_ms", &P::release_ms, 60.0f, 5.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 3.0f, 0.1f, 2),
         Key<P>("threshold_db", &P::threshold_db, -45.0f).unit("dB").example(-30.0f).listed(0)},
        construct<NoiseGateEffect, P>);
}

EffectType transient_shaper_type() {
    using P = TransientShaperParams;
    return effect_type<P>(
        "transient_shaper", kFamily,
        "boosts or cuts attacks and sustain from the lead of a fast over a slow envelope",
        {time_key<P>("release_ms", &P::release_ms, 120.0f, 20.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 18.0f, 2.0f, 2),
         Key<P>("sustain", &P::sustain, 0.2f).clamp("clamped to [-1, 2]").example(-1.0f).listed(1),
         Key<P>("attack", &P::attack, 0.7f).clamp("clamped to [-1, 2]").example(2.0f).listed(0)},
        construct<TransientShaperEffect, P>);
}

}  // namespace ondra
