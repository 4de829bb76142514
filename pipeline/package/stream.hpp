#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/chain.hpp"
#include "pipeline/driver.hpp"

namespace ondra {

// An effect chain whose state carries on from one call to the next, so a
// signal can be processed in chunks of any length (a file read piece by
// piece, an audio callback). Processing the chunks of a signal one after the
// other gives the same samples as processing the whole signal at once.
class Stream {
public:
    // Decodes every spec (the same rules and errors as process_pipeline);
    // sample_rate in Hz (>= 1), channels >= 1; block_size 0 means 2048 frames,
    // workers 0 means 1.
    Stream(const pybind11::list& specs, int sample_rate, int channels, std::size_t block_size,
           unsigned workers);

    // Processes `chunk` (frames, channels) into a new array, or into `out`
    // (a writable C-contiguous float32 array of the chunk's shape; it may be
    // the chunk itself) and returns that array.
    pybind11::object process(const InputArray& chunk, const pybind11::object& out);
    // Processes `frames` frames of silence and returns them.
    pybind11::array_t<float> tail(std::size_t frames);
    // Back to the silent state of a new stream; frames() becomes 0.
    void reset();

    std::uint64_t frames() const { return frames_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    std::size_t block_size() const { return block_size_; }
    unsigned workers() const { return workers_; }
    std::size_t size() const { return specs_.size(); }
    // The chain's look-ahead and its longest declared ring-out, frames.
    std::size_t latency() const { return chain_.latency(); }
    std::uint64_t ring_frames() const { return chain_.ring_frames(); }

private:
    class Use;
    void run(float* data, std::size_t frames);

    pybind11::list specs_;  // plain copies of the decoded specs, to rebuild the chain
    int sample_rate_;
    int channels_;
    std::size_t block_size_;
    unsigned workers_;
    EffectChain chain_;
    std::uint64_t frames_ = 0;
    // Set while a call works on the chain (with the interpreter lock released,
    // another Python thread could otherwise enter the same state).
    std::atomic<bool> busy_{false};
    // A chunk failed midway: the state no longer follows the signal.
    bool broken_ = false;
};

}  // namespace ondra
