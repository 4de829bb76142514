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
    // workers 0 means 1. The effects run on at most one thread per group of
    // kLanes channels (see thread_count()).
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

    // Changes the parameters of effect `index` from the next processed frame
    // on: `spec` is a whole spec of the effect's type, decoded as the
    // constructor decodes it (keys it leaves out take their defaults). The
    // new effect takes over the running state of the old one (filter
    // memories, envelopes, delay lines, oscillator phases; see
    // Effect::take_state), and reset() rebuilds with the new values. On any
    // error the stream is left exactly as it was: IndexError for an index
    // outside the chain, ValueError for another type or a change of the
    // effect's latency, what the constructor raises for a bad value,
    // MemoryError when the new state cannot be held beside the chain's, and
    // RuntimeError for a type that cannot carry its state over. A stream that
    // failed midway takes the values but stays refused until reset().
    void set(std::size_t index, const pybind11::dict& spec);
    // A plain copy of the spec effect `index` was last built from.
    pybind11::dict spec(std::size_t index) const;
    // `index` (a Python int, or anything with __index__) as a position in the
    // chain; TypeError for other objects, IndexError outside [0, size()).
    std::size_t effect_index(const pybind11::handle& index) const;

    std::uint64_t frames() const { return frames_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    std::size_t block_size() const { return block_size_; }
    unsigned workers() const { return workers_; }
    // The threads the effects get: the workers asked for, but no more than
    // there are groups of kLanes channels. An effect computes a group's
    // channels in the lanes of one vector; splitting a group over threads
    // gives each thread a narrower vector for the same work, plus the cost of
    // starting threads, so a stereo chain ran slower on two workers than on
    // one. The output does not depend on the count.
    unsigned thread_count() const { return thread_count_; }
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
    unsigned thread_count_;
    EffectChain chain_;
    std::uint64_t frames_ = 0;
    // Set while a call works on the chain (with the interpreter lock released,
    // another Python thread could otherwise enter the same state).
    std::atomic<bool> busy_{false};
    // A chunk failed midway: the state no longer follows the signal.
    bool broken_ = false;
};

}  // namespace ondra
