// Parameter tables of the space types: the reverb and convolution.
#include "effects/space/convolution.hpp"
#include "effects/space/reverb.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "space";
constexpr const char* kMix = "0 to 1";

}  // namespace

EffectType reverb_type() {
    using P = ReverbParams;
    return effect_type<P>(
        "reverb", kFamily,
        "feedback delay network of 8 lines set by its decay time; a channel pair shares one "
        "fed with its mid, two decorrelated tails",
        {Key<P>("decay_s", &P::decay_s, 1.5f).unit("s").clamp("0.1 to 20; RT60 at 1 kHz").example(4.0f),
         Key<P>("damping", &P::damping, 0.5f)
             .clamp("0 to 0.9; RT60 at 8 kHz = (1 - damping) x decay_s")
             .example(0.1f),
         Key<P>("size", &P::size, 1.0f).clamp("0.25 to 2; scales the line lengths (23 to 67 ms at 1)").example(0.4f).sizes_memory(),
         Key<P>("diffusion", &P::diffusion, 0.7f).clamp(kMix).example(0.0f),
         Key<P>("predelay_ms", &P::predelay_ms, 10.0f).unit("ms").clamp("0 to 500").example(80.0f).sizes_memory(),
         Key<P>("early", &P::early, 0.3f).clamp("0 to 1; early reflections' level").example(1.0f),
         Key<P>("width", &P::width, 1.0f).clamp("0 (identical tails) to 1 (decorrelated)").example(0.0f),
         Key<P>("low_cut_hz", &P::low_cut_hz, 0.0f).unit("Hz").clamp("0 (none) or 5 Hz to 0.499 x sample rate").example(400.0f),
         Key<P>("high_cut_hz", &P::high_cut_hz, 0.0f).unit("Hz").clamp("0 (none) or 5 Hz to 0.499 x sample rate").example(3000.0f),
         Key<P>("mix", &P::mix, 0.25f).clamp(kMix).example(1.0f)},
        construct<ReverbEffect, P>);
}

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
