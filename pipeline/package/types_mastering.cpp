// Parameter tables of the mastering types (package only).
#include "effects/mastering/true_peak_limiter.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "mastering";

EffectType true_peak_limiter_type() {
    using P = TruePeakLimiterParams;
    return effect_type<P>(
        "true_peak_limiter", kFamily,
        "look-ahead limiter holding the output's true peak (oversampled) at or below the ceiling",
        {Key<P>("ceiling_db", &P::ceiling_db, -1.0f, kDecibels).within(-60.0, 0.0).example(-6.0f),
         Key<P>("lookahead_ms", &P::lookahead_ms, 1.5f, kMilliseconds).within(0.1, 20.0).example(5.0f),
         Key<P>("release_ms", &P::release_ms, 100.0f, kMilliseconds).within(1.0, 10000.0).example(10.0f)},
        construct<TruePeakLimiter, P>);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> mastering_types() {
    return {true_peak_limiter_type()};
}

}  // namespace ondra
