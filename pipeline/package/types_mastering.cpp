// Parameter tables of the mastering types (package only).
#include "effects/mastering/true_peak_limiter.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "mastering";

}  // namespace

EffectType true_peak_limiter_type() {
    using P = TruePeakLimiterParams;
    return effect_type<P>(
        "true_peak_limiter", kFamily,
        "look-ahead limiter holding the output's true peak (oversampled) at or below the ceiling",
        {Key<P>("ceiling_db", &P::ceiling_db, -1.0f).unit("dB").clamp("clamped to [-60, 0]; NaN reads as -1")
             .example(-6.0f),
         Key<P>("lookahead_ms", &P::lookahead_ms, 1.5f).unit("ms")
             .clamp("clamped to [0.1, 20]; NaN reads as 1.5").example(5.0f),
         Key<P>("release_ms", &P::release_ms, 100.0f).unit("ms")
             .clamp("clamped to [1, 10000]; NaN reads as 100").example(10.0f)},
        construct<TruePeakLimiter, P>);
}

}  // namespace ondra
