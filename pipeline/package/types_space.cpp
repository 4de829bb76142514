// Parameter tables of the space types: the reverb and convolution.
#include "effects/space/convolution.hpp"
#include "effects/space/reverb.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"
#include "resample/resampler.hpp"

namespace ondra {

namespace {

constexpr const char* kFamily = "space";

// A cut-off of the reverb's wet signal: 0 (or below) leaves it out.
template <class P>
Key<P> cut_key(const char* key, float P::*field, float example_hz) {
    return Key<P>(key, field, 0.0f, kHertz)
        .below_rate(0.499)
        .note("0 or below: no cut; between 0 and 5 Hz: 5 Hz")
        .example(example_hz);
}

EffectType reverb_type() {
    using P = ReverbParams;
    return effect_type<P>(
        "reverb", kFamily,
        "feedback delay network of 8 lines set by its decay time; a channel pair shares one "
        "fed with its mid, two decorrelated tails",
        {Key<P>("decay_s", &P::decay_s, 1.5f, kSeconds).within(0.1, 20.0).note("RT60 at 1 kHz").example(4.0f),
         Key<P>("damping", &P::damping, 0.5f, kAmount)
             .within(0.0, 0.9)
             .note("RT60 at 8 kHz = (1 - damping) x decay_s")
             .example(0.1f),
         Key<P>("size", &P::size, 1.0f, kAmount)
             .within(0.25, 2.0)
             .note("scales the line lengths (23 to 67 ms at 1)")
             .example(0.4f)
             .sizes_memory(),
         Key<P>("diffusion", &P::diffusion, 0.7f, kAmount).within(0.0, 1.0).example(0.0f),
         Key<P>("predelay_ms", &P::predelay_ms, 10.0f, kMilliseconds).within(0.0, 500.0).example(80.0f).sizes_memory(),
         Key<P>("early", &P::early, 0.3f, kAmount).within(0.0, 1.0).note("early reflections' level").example(1.0f),
         Key<P>("width", &P::width, 1.0f, kAmount)
             .within(0.0, 1.0)
             .note("0: identical tails, 1: decorrelated")
             .example(0.0f),
         cut_key<P>("low_cut_hz", &P::low_cut_hz, 400.0f),
         cut_key<P>("high_cut_hz", &P::high_cut_hz, 3000.0f),
         Key<P>("mix", &P::mix, 0.25f, kAmount).within(0.0, 1.0).example(1.0f)},
        construct<ReverbEffect, P>);
}

// The response the convolver is built with: a unit impulse when none is
// given (the signal passes as it is), and a response recorded at another rate
// resampled to the chain's ("high" quality: flat to 0.9 x the lower Nyquist).
std::unique_ptr<Effect> make_convolution(ConvolutionParams params, int sample_rate, int channels) {
    AudioValue& ir = params.ir;
    if (!ir.given) {
        ir.samples.assign(1, 1.0f);
        ir.frames = 1;
        ir.channels = 1;
        ir.given = true;
        params.ir_sample_rate = 0;  // an impulse is the same at every rate
    } else if (params.ir_sample_rate > 0 && params.ir_sample_rate != sample_rate && ir.frames > 0 &&
               ir.channels > 0) {
        StateVector<float> resampled =
            resample_signal(ir.samples.data(), ir.frames, ir.channels, params.ir_sample_rate, sample_rate,
                            ResampleQuality::high);
        ir.frames = resampled.size() / static_cast<std::size_t>(ir.channels);
        ir.samples = std::move(resampled);
        params.ir_sample_rate = sample_rate;
    }
    return std::make_unique<ConvolutionEffect>(params, sample_rate, channels);
}

EffectType convolution_type() {
    using P = ConvolutionParams;
    return effect_type<P>(
        "convolution", kFamily,
        "convolution with an impulse response (mono: every channel; else one per channel), "
        "one partition of latency",
        {Key<P>("ir", &P::ir)
             .note("samples shaped (frames,) or (frames, channels), 1 or the chain's channels, "
                   "finite; none: a unit impulse")
             .sizes_memory(),
         Key<P>("ir_sample_rate", &P::ir_sample_rate, 0, kHertz)
             .note("0 means the chain's rate; a response at another rate is resampled to the chain's")
             .example(44100),
         Key<P>("mix", &P::mix, 1.0f, kAmount).within(0.0, 1.0).example(0.3f),
         Key<P>("gain_db", &P::gain_db, 0.0f, kDecibels).at_most(60.0).example(-12.0f),
         Key<P>("normalize", &P::normalize, 0, kAmount)
             .note("1 scales the response to unit energy (its loudest channel); 0 uses it as it is")
             .example(1),
         Key<P>("predelay_ms", &P::predelay_ms, 0.0f, kMilliseconds)
             .within(0.0, 1000.0)
             .rounds_to_samples()
             .example(40.0f)
             .sizes_memory(),
         Key<P>("partition", &P::partition, 0, kFrames)
             .note("0: chosen from the response's length (256 to 16384 frames); else a power of "
                   "two from 64 to 65536; the latency in frames")
             .example(64)
             .sizes_memory()},
        make_convolution);
}

}  // namespace

// The family's types in catalogue order; a type is registered by its line here.
std::vector<EffectType> space_types() {
    return {reverb_type(), convolution_type()};
}

}  // namespace ondra
