// Parameter tables of the filter and equaliser types.
#include "effects/blocks/units.hpp"
#include "effects/filters/deesser.hpp"
#include "effects/filters/dynamic_eq.hpp"
#include "effects/filters/filter.hpp"
#include "effects/filters/phaser.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "filters and equalisers";

// Every filter frequency: 5 Hz to 0.499 x the sample rate, the floor winning
// at sample rates of 10 Hz or less.
template <class P>
Key<P> frequency_key(const char* key, float P::*field, float default_hz, float example_hz) {
    return Key<P>(key, field, default_hz, kHertz)
        .at_least(5.0)
        .below_rate(0.499)
        .example(example_hz);
}

template <class P>
Key<P> time_key(const char* key, float P::*field, float default_ms, float example_ms) {
    return Key<P>(key, field, default_ms, kMilliseconds).at_least(0.001).example(example_ms);
}

// The seven biquad kinds read the same five keys; gain_db acts only on the
// peaking and shelving kinds, slope only on the shelves, q on every kind but
// the shelves. A peaking or shelving band at 0 dB passes the signal unchanged
// whatever its other keys, so those keys are checked with a gain set.
EffectType biquad_type(const char* name, const char* summary, FilterKind kind,
                       float frequency_hz, float q) {
    using P = FilterParams;
    const bool gain = kind == FilterKind::peak_eq || kind == FilterKind::low_shelf ||
                      kind == FilterKind::high_shelf;
    const bool shelf = kind == FilterKind::low_shelf || kind == FilterKind::high_shelf;
    const char* probe = gain ? "gain_db" : nullptr;
    return effect_type<P>(
        name, kFamily, summary,
        {Key<P>("stages", &P::stages, 1, kStages).at_least(1).example(3).probe(probe, -9.0f).listed(0),
         Key<P>("slope", &P::slope, 1.0f, kAmount)
             .at_least(0.001)
             .note("a slope too steep for the gain acts as 1")
             .example(0.3f)
             .probe(probe, -9.0f)
             .acts(shelf)
             .listed(4),
         Key<P>("gain_db", &P::gain_db, 0.0f, kDecibels).example(-9.0f).acts(gain).listed(3),
         Key<P>("q", &P::q, q, kAmount).at_least(0.001).example(4.0f).probe(probe, -9.0f).acts(!shelf).listed(1),
         frequency_key<P>("frequency_hz", &P::frequency_hz, frequency_hz,
                          frequency_hz > 1000.0f ? 500.0f : 3000.0f)
             .probe(probe, -9.0f)
             .listed(2)},
        [kind](const P& params, int sample_rate, int channels) -> std::unique_ptr<Effect> {
            return std::make_unique<FilterEffect>(kind, params, sample_rate, channels);
        });
}

EffectType lowpass_type() {
    return biquad_type("lowpass", "second-order lowpass, cascaded sections", FilterKind::lowpass,
                       8000.0f, kButterworthQ);
}
EffectType highpass_type() {
    return biquad_type("highpass", "second-order highpass, cascaded sections",
                       FilterKind::highpass, 120.0f, kButterworthQ);
}
EffectType bandpass_type() {
    return biquad_type("bandpass", "second-order bandpass with 0 dB peak, cascaded sections",
                       FilterKind::bandpass, 1200.0f, kButterworthQ);
}
EffectType notch_type() {
    return biquad_type("notch", "second-order notch, cascaded sections", FilterKind::notch,
                       1200.0f, kButterworthQ);
}
EffectType peak_eq_type() {
    return biquad_type("peak_eq", "peaking equaliser band, cascaded sections",
                       FilterKind::peak_eq, 1000.0f, 1.0f);
}
EffectType low_shelf_type() {
    return biquad_type("low_shelf", "low shelving equaliser (slope form), cascaded sections",
                       FilterKind::low_shelf, 120.0f, kButterworthQ);
}
EffectType high_shelf_type() {
    return biquad_type("high_shelf", "high shelving equaliser (slope form), cascaded sections",
                       FilterKind::high_shelf, 8000.0f, kButterworthQ);
}

EffectType dynamic_eq_type() {
    using P = DynamicEQParams;
    return effect_type<P>(
        "dynamic_eq", kFamily, "peaking band whose gain follows the band's level, set once per block",
        {time_key<P>("release_ms", &P::release_ms, 120.0f, 2.0f),
         time_key<P>("attack_ms", &P::attack_ms, 10.0f, 500.0f),
         Key<P>("q", &P::q, 1.2f, kAmount).at_least(0.001).example(8.0f),
         Key<P>("cut_db", &P::cut_db, -6.0f, kDecibels).example(-15.0f),
         Key<P>("threshold_db", &P::threshold_db, -24.0f, kDecibels).example(-6.0f),
         frequency_key<P>("frequency_hz", &P::frequency_hz, 2800.0f, 90.0f)},
        construct<DynamicEQEffect, P>);
}

EffectType deesser_type() {
    using P = DeEsserParams;
    return effect_type<P>(
        "deesser", kFamily, "broadband compressor keyed by a highpassed sidechain",
        {Key<P>("amount", &P::amount, 1.0f, kAmount).within(0.0, 1.0).example(0.5f),
         time_key<P>("release_ms", &P::release_ms, 60.0f, 500.0f),
         time_key<P>("attack_ms", &P::attack_ms, 2.0f, 50.0f),
         Key<P>("ratio", &P::ratio, 4.0f, kRatio).at_least(1.0).example(20.0f),
         Key<P>("threshold_db", &P::threshold_db, -28.0f, kDecibels).example(-10.0f),
         frequency_key<P>("frequency_hz", &P::frequency_hz, 6500.0f, 2000.0f)},
        construct<DeEsserEffect, P>);
}

EffectType phaser_type() {
    using P = PhaserParams;
    return effect_type<P>(
        "phaser", kFamily,
        "swept chain of first-order all-pass stages with feedback, one LFO for all channels",
        {Key<P>("stages", &P::stages, 4, kStages).at_least(1).example(8),
         Key<P>("mix", &P::mix, 0.5f, kAmount).within(0.0, 1.0).example(1.0f),
         Key<P>("feedback", &P::feedback, 0.2f, kAmount).within(-1.0, 1.0).example(0.8f),
         Key<P>("center_hz", &P::center_hz, 900.0f, kHertz).at_least(80.0).example(3000.0f),
         Key<P>("depth", &P::depth, 0.75f, kAmount).within(0.0, 1.0).example(0.2f),
         Key<P>("rate_hz", &P::rate_hz, 0.35f, kHertz).at_least(0.01).example(4.0f)},
        construct<PhaserEffect, P>);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> filter_types() {
    return {lowpass_type(), highpass_type(), bandpass_type(),  notch_type(),
            peak_eq_type(), low_shelf_type(), high_shelf_type(), dynamic_eq_type(),
            deesser_type(), phaser_type()};
}

}  // namespace ondra
