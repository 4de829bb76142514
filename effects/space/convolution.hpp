#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/audio_value.hpp"
#include "effects/blocks/convolver.hpp"
#include "effects/blocks/fft.hpp"
#include "effects/effect.hpp"

namespace ondra {

// The keys of `convolution`.
struct ConvolutionParams {
    AudioValue ir;        // the impulse response, (frames,) or (frames, channels)
    int ir_sample_rate;   // Hz; 0: the chain's rate
    float mix;            // share of the convolved signal, 0 to 1 (wet only at 1)
    float gain_db;        // level of the convolved signal, dB
    int normalize;        // nonzero: the response scaled to unit energy first
    float predelay_ms;    // silence before the response, ms
    int partition;        // frames per partition (the latency); 0: chosen from the length
};

// Convolution with an impulse response, by uniformly partitioned overlap-save
// FFT convolution (UniformConvolver). A mono response serves every channel; a
// response with the chain's channel count gives each channel its own. The
// output lags the input by one partition (latency()), dry part included.
class ConvolutionEffect final : public Effect {
public:
    // Refuses (std::invalid_argument, Python ValueError) a missing, empty or
    // non-finite response, one whose channels do not fit the chain, one at
    // another sample rate, and one whose state exceeds this machine's memory.
    ConvolutionEffect(const ConvolutionParams& params, int sample_rate, int channels);

    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) override;
    std::size_t latency() const override { return convolver_.partition(); }
    std::uint64_t ring_frames() const override { return ring_frames_; }
    bool take_state(Effect& previous) override;

    // The partition size the frames per partition key or the length chose.
    std::size_t partition() const { return convolver_.partition(); }

private:
    // What the keys come to: the partition, the pre-delay in frames and the
    // factor applied to the response's samples.
    struct Plan {
        std::size_t partition;
        std::size_t delay;
        double scale;
    };
    static Plan plan(const ConvolutionParams& params, int sample_rate, int channels);
    ConvolutionEffect(const ConvolutionParams& params, int channels, const Plan& plan);

    RealFft fft_;
    std::vector<PartitionedResponse> responses_;  // one, or one per channel
    UniformConvolver convolver_;
    float dry_;
    std::uint64_t ring_frames_;
};

// The partition size, frames, `partition` asks for, or for 0 the one chosen
// for a response of `frames` frames (pre-delay included): the smallest power
// of two from 256 up whose eight partitions cover the response, at most
// 16384. Anything but 0 or a power of two from 64 to 65536 raises
// std::invalid_argument.
std::size_t convolution_partition(int partition, std::size_t frames);

}  // namespace ondra
