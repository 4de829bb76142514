// Parameter tables of the space types: the reverb and convolution.
#include "effects/space/convolution.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "space";
constexpr const char* kMix = "0 to 1";

}  // namespace

EffectType convolution_type() {
    using P = ConvolutionParams;
    return effect_type<P>(
        "convolution", kFamily,
        "convolution with an impulse response (mono: every channel; else one per channel), "
        "one partition of latency",
        {Key<P>("ir", &P::ir)
             .clamp("required: float32 samples shaped (frames,) or (frames, channels); channels 1 "
                    "or the chain's; finite")
             .sizes_memory(),
         Key<P>("ir_sample_rate", &P::ir_sample_rate, 0)
             .unit("Hz")
             .clamp("0 (the chain's rate) or the chain's rate; another rate is refused"),
         Key<P>("mix", &P::mix, 1.0f).clamp(kMix).example(0.3f),
         Key<P>("gain_db", &P::gain_db, 0.0f).unit("dB").clamp("at most 60").example(-12.0f),
         Key<P>("normalize", &P::normalize, 0)
             .clamp("0 or 1: 1 scales the response to unit energy (its loudest channel)")
             .example(1),
         Key<P>("predelay_ms", &P::predelay_ms, 0.0f)
             .unit("ms")
             .clamp("0 to 1000, whole frames")
             .example(40.0f)
             .sizes_memory(),
         Key<P>("partition", &P::partition, 0)
             .clamp("0 (from the length: 256 to 16384) or a power of two from 64 to 65536; "
                    "the latency in frames")
             .example(256)
             .sizes_memory()},
        construct<ConvolutionEffect, P>);
}

}  // namespace ondra
