// Parameter tables of the gain and waveshaping types.
#include "effects/basic/clip.hpp"
#include "effects/basic/distortion.hpp"
#include "effects/basic/gain.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "gain and waveshaping";

EffectType gain_type() {
    using P = GainParams;
    return effect_type<P>("gain", kFamily, "scales every sample by a gain in decibels",
                          {Key<P>("db", &P::db, 0.0f, kDecibels).example(-6.0f)},
                          construct<GainEffect, P>);
}

EffectType clip_type() {
    using P = ClipParams;
    return effect_type<P>("clip", kFamily, "hard-clips every sample to a symmetric level",
                          {Key<P>("threshold", &P::threshold, 0.98f, kAmount)
                               .absolute()
                               .at_least(0.0001)
                               .example(0.3f)},
                          construct<ClipEffect, P>);
}

EffectType distortion_type() {
    using P = DistortionParams;
    return effect_type<P>("distortion", kFamily,
                          "tanh waveshaper normalised so full scale stays at full scale",
                          {Key<P>("drive", &P::drive, 2.0f, kAmount).at_least(0.01).example(6.0f)},
                          construct<DistortionEffect, P>);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> basic_types() {
    return {gain_type(), clip_type(), distortion_type()};
}

}  // namespace ondra
