// Parameter tables of the dynamics types. Each reads its keys in the order
// below, the order the factory has always read them (the catalogue lists them
// in the order given by `listed`).
#include "effects/dynamics/gain_law.hpp"
#include "effects/dynamics/limiter.hpp"
#include "effects/dynamics/noise_gate.hpp"
#include "effects/dynamics/transient_shaper.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "dynamics processors";

// Times below 0.001 ms (0 and negative included) count as 0.001 ms.
template <class P>
Key<P> time_key(const char* key, float P::*field, float default_ms, float example_ms, int listed) {
    return Key<P>(key, field, default_ms, kMilliseconds).at_least(0.001).example(example_ms).listed(listed);
}

template <class P>
Key<P> level_key(const char* key, float P::*field, float default_db, float example_db, int listed) {
    return Key<P>(key, field, default_db, kDecibels).example(example_db).listed(listed);
}

template <class P>
Key<P> ratio_key(float P::*field, float default_ratio, float example_ratio) {
    return Key<P>("ratio", field, default_ratio, kRatio).at_least(1.0).example(example_ratio).listed(1);
}

EffectType compressor_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "compressor", kFamily,
        "hard-knee downward compressor on each channel's peak envelope, then makeup gain",
        {level_key<P>("makeup_db", &P::makeup_db, 0.0f, 6.0f, 4),
         time_key<P>("release_ms", &P::release_ms, 80.0f, 10.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 10.0f, 1.0f, 2),
         ratio_key<P>(&P::ratio, 4.0f, 10.0f),
         level_key<P>("threshold_db", &P::threshold_db, -18.0f, -30.0f, 0)},
        construct<CompressorEffect, P>);
}

EffectType upward_compression_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "upward_compression", kFamily,
        "raises material whose envelope is below the threshold, up to a maximum gain",
        {level_key<P>("max_gain_db", &P::max_gain_db, 18.0f, 6.0f, 4),
         time_key<P>("release_ms", &P::release_ms, 120.0f, 2.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 12.0f, 1.0f, 2),
         ratio_key<P>(&P::ratio, 2.0f, 4.0f),
         level_key<P>("threshold_db", &P::threshold_db, -42.0f, -30.0f, 0)},
        construct<UpwardCompressorEffect, P>);
}

EffectType expander_type() {
    using P = EnvelopeDynamicsParams;
    return effect_type<P>(
        "expander", kFamily, "hard-knee downward expander below the threshold, then makeup gain",
        {level_key<P>("makeup_db", &P::makeup_db, 0.0f, 6.0f, 4),
         time_key<P>("release_ms", &P::release_ms, 80.0f, 10.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 8.0f, 1.0f, 2),
         ratio_key<P>(&P::ratio, 2.0f, 4.0f),
         level_key<P>("threshold_db", &P::threshold_db, -35.0f, -20.0f, 0)},
        construct<ExpanderEffect, P>);
}

EffectType limiter_type() {
    using P = LimiterParams;
    return effect_type<P>(
        "limiter", kFamily, "smoothed gain towards the ceiling, then a hard clamp to +-ceiling",
        {time_key<P>("release_ms", &P::release_ms, 60.0f, 5.0f, 2),
         time_key<P>("attack_ms", &P::attack_ms, 1.0f, 10.0f, 1),
         level_key<P>("ceiling_db", &P::ceiling_db, -1.0f, -6.0f, 0)},
        construct<LimiterEffect, P>);
}

EffectType noise_gate_type() {
    using P = NoiseGateParams;
    return effect_type<P>(
        "noise_gate", kFamily,
        "fades each channel to the floor gain below the threshold and to 1 at or above it",
        {level_key<P>("floor_db", &P::floor_db, -80.0f, -20.0f, 1),
         time_key<P>("release_ms", &P::release_ms, 60.0f, 5.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 3.0f, 0.1f, 2),
         level_key<P>("threshold_db", &P::threshold_db, -45.0f, -30.0f, 0)},
        construct<NoiseGateEffect, P>);
}

EffectType transient_shaper_type() {
    using P = TransientShaperParams;
    return effect_type<P>(
        "transient_shaper", kFamily,
        "boosts or cuts attacks and sustain from the lead of a fast over a slow envelope",
        {time_key<P>("release_ms", &P::release_ms, 120.0f, 20.0f, 3),
         time_key<P>("attack_ms", &P::attack_ms, 18.0f, 2.0f, 2),
         Key<P>("sustain", &P::sustain, 0.2f, kAmount).within(-1.0, 2.0).example(-1.0f).listed(1),
         Key<P>("attack", &P::attack, 0.7f, kAmount).within(-1.0, 2.0).example(2.0f).listed(0)},
        construct<TransientShaperEffect, P>);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> dynamics_types() {
    return {compressor_type(), upward_compression_type(), limiter_type(),
            expander_type(),   noise_gate_type(),         transient_shaper_type()};
}

}  // namespace ondra
