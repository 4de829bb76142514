#pragma once

#include <cstddef>
#include <cstdint>

namespace ondra {

// One effect of a processing chain. An effect is built for one call of the
// pipeline from its spec and the buffer's channel count, receives exactly one
// process() call over the whole interleaved buffer, and is then destroyed.
class Effect {
public:
    virtual ~Effect() = default;

    // Works in place on `frames` x `channels` interleaved float32 samples
    // (sample of frame f, channel c at f * channels + c). `channels` equals
    // the count the effect was built for; block_size and workers are >= 1.
    // Runs without the interpreter lock and never touches Python objects.
    virtual void process(float* data, std::size_t frames, int channels,
                         std::size_t block_size, unsigned workers) = 0;

    // Frames by which the output lags the input (a look-ahead), fixed when the
    // effect is built. Whoever runs the chain over a whole signal can drop
    // that many leading frames and feed as many frames of silence at the end
    // to keep the output aligned with the input.
    virtual std::size_t latency() const { return 0; }

    // Frames after the input falls silent during which the output may still
    // sound (a reverb's decay, an impulse response's length), as the type
    // declares it; 0 for effects that stop at once or declare nothing.
    virtual std::uint64_t ring_frames() const { return 0; }

    // Takes over the running state of `previous` (filter memories, envelopes,
    // delay lines, oscillator phases): an effect of the same type, built for
    // the same sample rate and channel count from other parameter values, that
    // has processed the signal so far. Called before this effect processes
    // anything, with both effects' state allocated and without the
    // interpreter lock; `previous` is left as it is (it stays in the chain if
    // the change fails) and destroyed afterwards. Returns false where the
    // type cannot carry its state over, or `previous` is of another class.
    // What each kind carries: docs/live-parameters.md; what a new type must
    // do: docs/adding-take-state.md.
    virtual bool take_state(Effect& previous) {
        (void)previous;
        return false;
    }
};

}  // namespace ondra
