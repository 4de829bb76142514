#include "effects/space/convolution.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"

namespace ondra {

namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("convolution: " + why);
}

constexpr std::size_t kSmallestPartition = 64;
constexpr std::size_t kLargestPartition = 65536;

}  // namespace

std::size_t convolution_partition(int partition, std::size_t frames) {
    if (partition == 0) {
        // Longer responses take longer partitions: the transforms cost about
        // log2(2B) per frame and the products one per partition, so an eighth
        // of the length keeps both small; 256 frames at the short end.
        std::size_t b = 256;
        while (b < 16384 && b * 8 < frames) {
            b *= 2;
        }
        return b;
    }
    const std::size_t b = static_cast<std::size_t>(partition);
    if (partition < 0 || b < kSmallestPartition || b > kLargestPartition || (b & (b - 1)) != 0) {
        refuse("\"partition\" must be 0 (chosen from the response's length) or a power of two from " +
               std::to_string(kSmallestPartition) + " to " + std::to_string(kLargestPartition) +
               " frames, not " + std::to_string(partition) + ".");
    }
    return b;
}

ConvolutionEffect::Plan ConvolutionEffect::plan(const ConvolutionParams& params, int sample_rate,
                                                int channels) {
    const AudioValue& ir = params.ir;
    if (!ir.given) {
        refuse("\"ir\" is required: an array of samples shaped (frames,) or (frames, channels).");
    }
    if (ir.frames == 0 || ir.channels == 0) {
        refuse("\"ir\" is empty (" + std::to_string(ir.frames) + " frames, " +
               std::to_string(ir.channels) + " channels).");
    }
    if (ir.channels != 1 && ir.channels != channels) {
        refuse("\"ir\" has " + std::to_string(ir.channels) + " channels; a chain of " +
               std::to_string(channels) + " channel(s) takes a mono impulse response or one with " +
               std::to_string(channels) + " channel(s).");
    }
    const std::size_t width = static_cast<std::size_t>(ir.channels);
    for (std::size_t i = 0; i < ir.samples.size(); ++i) {
        if (!std::isfinite(ir.samples[i])) {
            refuse("\"ir\" holds a non-finite sample (" + std::to_string(ir.samples[i]) + " at frame " +
                   std::to_string(i / width) + ", channel " + std::to_string(i % width) + ").");
        }
    }
    if (params.ir_sample_rate < 0) {
        refuse("\"ir_sample_rate\" must be the response's rate in Hz, or 0 for the chain's rate; got " +
               std::to_string(params.ir_sample_rate) + ".");
    }
    if (params.ir_sample_rate != 0 && params.ir_sample_rate != sample_rate) {
        refuse("the impulse response is at " + std::to_string(params.ir_sample_rate) +
               " Hz and the chain at " + std::to_string(sample_rate) + " Hz; resample it to " +
               std::to_string(sample_rate) + " Hz first.");
    }

    // Pre-delay: 0 to 1000 ms, whole frames (half away from zero).
    const float predelay_ms = clamp_keeping_nan(params.predelay_ms, 0.0f, 1000.0f);
    const float delay_frames = roundf(ms_to_samples(predelay_ms, static_cast<float>(sample_rate)));
    const std::size_t delay = delay_frames > 0.0f ? static_cast<std::size_t>(delay_frames) : 0;
    const std::size_t total = delay + ir.frames;
    const std::size_t b = convolution_partition(params.partition, total);

    // The state this needs, against the memory this process may use: the responses'
    // spectra and the input spectra of every channel, P x 2B floats each.
    const double partitions = std::ceil(static_cast<double>(total) / static_cast<double>(b));
    const double spectra = static_cast<double>(ir.channels) + static_cast<double>(channels);
    const double bytes = partitions * 2.0 * static_cast<double>(b) * spectra * sizeof(float);
    if (bytes > static_cast<double>(usable_memory_bytes())) {
        refuse("\"ir\" of " + std::to_string(ir.frames) + " frames" +
               (delay != 0 ? " after a pre-delay of " + std::to_string(delay) + " frames" : std::string()) +
               " needs " + std::to_string(static_cast<long long>(bytes / 1e6)) +
               " MB of state, more than this machine's memory.");
    }

    // The factor on the response: mix, gain, the optional normalisation to
    // unit energy (of the channel with the most), and 1 / (4 * 2B), which
    // undoes the transforms' scaling (forward 2x, inverse 2B x, both for the
    // input and the response's spectra) exactly, being a power of two.
    const double mix = clamp_keeping_nan(params.mix, 0.0f, 1.0f);
    const double gain = std::pow(10.0, static_cast<double>(std::min(params.gain_db, 60.0f)) / 20.0);
    double norm = 1.0;
    if (params.normalize != 0) {
        double most = 0.0;
        for (std::size_t c = 0; c < width; ++c) {
            double energy = 0.0;
            for (std::size_t f = 0; f < ir.frames; ++f) {
                const double v = ir.samples[f * width + c];
                energy += v * v;
            }
            most = std::max(most, energy);
        }
        if (!(most > 0.0)) {
            refuse("\"normalize\" needs an impulse response that is not all zeros.");
        }
        norm = 1.0 / std::sqrt(most);
    }
    return {b, delay, mix * gain * norm / (8.0 * static_cast<double>(b))};
}

ConvolutionEffect::ConvolutionEffect(const ConvolutionParams& params, int sample_rate, int channels)
    : ConvolutionEffect(params, channels, plan(params, sample_rate, channels)) {}

ConvolutionEffect::ConvolutionEffect(const ConvolutionParams& params, int channels, const Plan& plan)
    : fft_(2 * plan.partition),
      responses_(),
      convolver_(plan.partition,
                 (plan.delay + params.ir.frames + plan.partition - 1) / plan.partition, channels),
      dry_(1.0f - clamp_keeping_nan(params.mix, 0.0f, 1.0f)),
      ring_frames_(static_cast<std::uint64_t>(plan.partition + plan.delay + params.ir.frames)) {
    const std::size_t width = static_cast<std::size_t>(params.ir.channels);
    responses_.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
        responses_.emplace_back(fft_, params.ir.samples.data() + c, params.ir.frames, width, plan.delay,
                                plan.scale);
    }
}

void ConvolutionEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                                unsigned workers) {
    if (frames == 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(channels);
    parallel_for_channels(channels, workers, [&](int begin, int end) {
        for (int ch = begin; ch < end; ++ch) {
            const PartitionedResponse& response =
                responses_.size() == 1 ? responses_[0] : responses_[static_cast<std::size_t>(ch)];
            convolver_.process(ch, fft_, response, data + ch, frames, stride, dry_);
        }
    });
}

bool ConvolutionEffect::take_state(Effect& previous) {
    ConvolutionEffect* const other = dynamic_cast<ConvolutionEffect*>(&previous);
    return other != nullptr && convolver_.take_state(other->convolver_);
}

}  // namespace ondra
