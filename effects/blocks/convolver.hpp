#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/blocks/fft.hpp"
#include "effects/state.hpp"

namespace ondra {

// An impulse response cut into partitions of B frames, each partition's
// spectrum (the packed 2B-point transform of RealFft) ready for a
// UniformConvolver of partition B. Partitions that hold nothing but zeros (a
// pre-delay) are skipped: neither stored nor multiplied.
class PartitionedResponse {
public:
    // The response: `delay` frames of silence, then `frames` samples of `ir`
    // (`stride` floats apart), each multiplied by `scale`. `fft` has 2B points.
    PartitionedResponse(const RealFft& fft, const float* ir, std::size_t frames, std::size_t stride,
                        std::size_t delay, double scale);

    // Partitions the response spans, silent ones included.
    std::size_t partitions() const { return partitions_; }
    // Stored partitions, in ascending order of their index.
    std::size_t stored() const { return indices_.size(); }
    std::size_t index(std::size_t i) const { return indices_[i]; }
    // Stored partition i: B real parts, then B imaginary parts.
    const float* spectrum(std::size_t i) const { return spectra_.data() + i * 2 * bins_; }

private:
    std::size_t bins_;  // B
    std::size_t partitions_;
    StateVector<std::size_t> indices_;
    StateVector<float> spectra_;
};

// Uniformly partitioned overlap-save convolution, channel by channel, with a
// partition of B frames (a power of two) and a latency of exactly B frames:
// the frames of a channel are collected into blocks of B, aligned on multiples
// of B from the channel's first frame, and when a block is complete the
// transform of the last 2B frames enters a frequency-domain delay line of the
// partitions' inputs; the sum of each partition's spectrum times the input
// spectrum of its age, transformed back, gives the next B output frames. The
// block grid belongs to the signal, not to the calls, so any division of a
// signal into calls gives the same bits.
class UniformConvolver {
public:
    // State for `channels` channels and responses of up to `partitions`
    // partitions of `partition` frames; reserved as effect state.
    UniformConvolver(std::size_t partition, std::size_t partitions, int channels);

    std::size_t partition() const { return partition_; }

    // `count` frames of channel `ch`, `stride` floats apart, in place: each
    // output frame is dry times the input of B frames before plus the
    // convolution of the input with `response`, also B frames late. `fft`
    // has 2B points; `response` spans at most the partitions given above.
    void process(int ch, const RealFft& fft, const PartitionedResponse& response, float* x,
                 std::size_t count, std::size_t stride, float dry);

    // Takes over the input history, the pending output and the block phase
    // of `previous`, a convolver of the same partition and channel count; the
    // newest min(its partitions, ours) input spectra carry over, so the next
    // blocks convolve the audio heard so far with this convolver's response.
    // False (nothing taken) when the partition or channel count differ.
    bool take_state(UniformConvolver& previous);

private:
    void finish_block(int ch, const RealFft& fft, const PartitionedResponse& response);
    float* window(int ch) { return windows_.data() + static_cast<std::size_t>(ch) * 2 * partition_; }
    float* history(int ch) { return history_.data() + static_cast<std::size_t>(ch) * partitions_ * 2 * partition_; }

    std::size_t partition_;   // B, frames
    std::size_t partitions_;  // P, input spectra kept per channel
    int channels_;
    StateBuffer<float> windows_;   // per channel 2B: the previous block, then the current one
    StateBuffer<float> outputs_;   // per channel B: the convolution output of the last block
    StateBuffer<float> history_;   // per channel P spectra of 2B floats, a ring
    StateBuffer<float> scratch_;   // per channel 6B: the summed spectrum, transform work, output
    StateBuffer<std::uint64_t> positions_;  // per channel: frames into the current block
    StateBuffer<std::uint64_t> heads_;      // per channel: the ring slot of the newest spectrum
};

}  // namespace ondra
