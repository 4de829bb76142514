#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "effects/effect.hpp"
#include "effects/state.hpp"
#include "pipeline/factory.hpp"

namespace ondra {

// The effects of one chain, in order. Owns them and destroys them first to
// last, on success and on every error path.
class EffectChain {
public:
    EffectChain() = default;
    explicit EffectChain(std::size_t capacity) {
        effects_.reserve(capacity);
        state_bytes_.reserve(capacity);
    }
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;
    EffectChain(EffectChain&&) noexcept = default;
    EffectChain& operator=(EffectChain&& other) noexcept {
        clear();
        effects_ = std::move(other.effects_);
        state_bytes_ = std::move(other.state_bytes_);
        pending_state_ = std::move(other.pending_state_);
        return *this;
    }
    ~EffectChain() { clear(); }

    // Adds an effect whose state buffers take `state_bytes` bytes.
    void append(std::unique_ptr<Effect> effect, std::size_t state_bytes = 0) {
        state_bytes_.push_back(state_bytes);
        try {
            effects_.push_back(std::move(effect));
        } catch (...) {
            state_bytes_.pop_back();
            throw;
        }
    }

    // Puts `effect` (its state allocated, `state_bytes` bytes of it) in the
    // place of effect i (< size(), the chain's state allocated) and returns
    // the effect it replaces.
    std::unique_ptr<Effect> replace(std::size_t i, std::unique_ptr<Effect> effect,
                                    std::size_t state_bytes) noexcept {
        effects_[i].swap(effect);
        state_bytes_[i] = state_bytes;
        return effect;
    }

    // Bytes of state buffers the chain's effects hold.
    std::size_t state_bytes() const {
        std::size_t total = 0;
        for (std::size_t bytes : state_bytes_) {
            total += bytes;
        }
        return total;
    }

    // The effects' state buffers reserved by the plan they were built under,
    // allocated by allocate_state().
    void adopt_state(std::vector<PendingState*> buffers) { pending_state_ = std::move(buffers); }

    // Allocates and fills the state that the effects reserved (once; later
    // calls do nothing). Raises std::bad_alloc when the system cannot supply it.
    void allocate_state() {
        for (PendingState* buffer : pending_state_) {
            buffer->allocate();
        }
        pending_state_.clear();
    }

    std::size_t size() const { return effects_.size(); }
    Effect& operator[](std::size_t i) { return *effects_[i]; }

    // Frames by which the chain's output lags its input: its effects' look-aheads added up.
    std::size_t latency() const {
        std::size_t total = 0;
        for (const std::unique_ptr<Effect>& effect : effects_) {
            total += effect->latency();
        }
        return total;
    }

    // The longest ring-out any of the effects declares, frames.
    std::uint64_t ring_frames() const {
        std::uint64_t longest = 0;
        for (const std::unique_ptr<Effect>& effect : effects_) {
            longest = std::max(longest, effect->ring_frames());
        }
        return longest;
    }

    void clear() noexcept {
        pending_state_.clear();
        for (std::unique_ptr<Effect>& effect : effects_) {
            effect.reset();
        }
        effects_.clear();
        state_bytes_.clear();
    }

    // Runs every effect in order, in place; block_size and workers >= 1. No
    // frames: nothing to do, and no state is needed (nor allocated) for it.
    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) {
        if (frames == 0) {
            return;
        }
        allocate_state();
        for (std::unique_ptr<Effect>& effect : effects_) {
            effect->process(data, frames, channels, block_size, workers);
        }
    }

private:
    std::vector<std::unique_ptr<Effect>> effects_;
    std::vector<std::size_t> state_bytes_;  // of each effect, as reserved when it was built
    std::vector<PendingState*> pending_state_;  // inside effects_, not yet allocated
};

// Decodes every spec of `specs`, in order, into a chain for the given sample
// rate (Hz, >= 1) and channel count (>= 1), with the effect types of `types`
// (the core's own by default; the package adds its types to those). A bad spec anywhere raises before
// the chain is returned; the effects built until then are destroyed. The
// effects' state is sized and reserved, not allocated: a chain whose state
// together exceeds the memory the process may use (usable_memory_bytes)
// raises std::bad_alloc (MemoryError) here, before any of it is touched; the chain allocates it when it first processes
// frames (or on allocate_state()).
EffectChain build_chain(const pybind11::list& specs, int sample_rate, int channels,
                        const std::vector<EffectType>& types = effect_types());

// The effect of one decoded spec, built from `types`; raises as build_chain does.
std::unique_ptr<Effect> build_effect(const pybind11::handle spec, int sample_rate, int channels,
                                     const std::vector<EffectType>& types = effect_types());

// The frames per block and the worker count the effects are called with:
// 0 stands for the defaults (2048 frames, one worker).
inline std::size_t effective_block_size(std::size_t block_size) {
    return block_size == 0 ? 2048 : block_size;
}
inline unsigned effective_workers(unsigned workers) { return workers == 0 ? 1u : workers; }

}  // namespace ondra
