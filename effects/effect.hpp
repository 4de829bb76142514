#pragma once

#include <cstddef>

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
};

}  // namespace ondra
