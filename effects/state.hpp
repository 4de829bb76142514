#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <unistd.h>

namespace ondra {

// Bytes of physical memory in this machine: no effect state larger than this
// can be served without the kernel's out-of-memory killer stepping in, so such
// a request is refused (std::bad_alloc, Python MemoryError) before any of it is
// touched. Where the system does not say, nothing is refused on this ground.
inline std::size_t physical_memory_bytes() {
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) {
            return std::numeric_limits<std::size_t>::max();
        }
        const std::size_t p = static_cast<std::size_t>(pages);
        const std::size_t s = static_cast<std::size_t>(page_size);
        return p > std::numeric_limits<std::size_t>::max() / s
                   ? std::numeric_limits<std::size_t>::max()
                   : p * s;
    }();
    return bytes;
}

// Bytes of `count` objects of `size` bytes each; a count whose bytes overflow
// or exceed physical memory raises std::bad_alloc.
inline std::size_t checked_state_bytes(std::size_t count, std::size_t size) {
    if (count > std::numeric_limits<std::size_t>::max() / size) {
        throw std::bad_array_new_length();
    }
    const std::size_t bytes = count * size;
    if (bytes > physical_memory_bytes()) {
        throw std::bad_alloc();
    }
    return bytes;
}

// Allocator for effect state (per-channel vectors, delay lines, thread lists).
// Sizes come from user input (channel counts, delay times), so a request may
// be absurd. Allocating through the non-throwing operator new and throwing
// std::bad_alloc ourselves gives the same MemoryError in every build: a
// sanitizer runtime aborts on a failed throwing new, but hands a null pointer
// back from the non-throwing one.
template <class T>
struct StateAllocator {
    using value_type = T;

    StateAllocator() noexcept = default;
    template <class U>
    StateAllocator(const StateAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        void* p = ::operator new(checked_state_bytes(n, sizeof(T)), std::nothrow);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <class U>
    bool operator==(const StateAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const StateAllocator<U>&) const noexcept { return false; }
};

// A growable container with the checked allocator (the runner's thread list).
template <class T>
using StateVector = std::vector<T, StateAllocator<T>>;

// A buffer of effect state whose memory is reserved when the effect is built
// and filled later, so that a whole chain's state can be sized and refused as
// a whole before any of it is touched (see StatePlan).
class PendingState {
public:
    virtual void allocate() = 0;

protected:
    ~PendingState() = default;
};

// The state reserved while a chain is built. Every StateBuffer constructed
// while a plan is active on the thread adds its bytes here instead of
// allocating; once the total passes physical memory the next reservation
// raises std::bad_alloc, so a chain that cannot fit fails while it is being
// decoded, in spec order, before anything is allocated. allocate() then
// allocates and fills every reserved buffer.
class StatePlan {
public:
    StatePlan() : outer_(current()) { current() = this; }
    StatePlan(const StatePlan&) = delete;
    StatePlan& operator=(const StatePlan&) = delete;
    ~StatePlan() { current() = outer_; }

    // The plan of the chain being built on this thread, or nullptr.
    static StatePlan*& current() {
        static thread_local StatePlan* plan = nullptr;
        return plan;
    }

    // Counts `bytes` of state that stays alive while the buffers of this plan
    // are filled (the effect a live parameter change replaces, and the rest
    // of its chain), so that old and new state together must fit.
    void charge(std::size_t bytes) {
        if (bytes > physical_memory_bytes() - reserved_) {
            throw std::bad_alloc();
        }
        reserved_ += bytes;
    }

    void reserve(std::size_t bytes, PendingState* buffer) {
        if (bytes > physical_memory_bytes() - reserved_) {
            throw std::bad_alloc();
        }
        buffers_.push_back(buffer);  // may raise std::bad_alloc before reserving
        reserved_ += bytes;
    }

    // The buffers reserved so far, to be allocated by their owner (the chain)
    // while their effects live; the plan forgets them.
    std::vector<PendingState*> take() {
        std::vector<PendingState*> out;
        out.swap(buffers_);
        return out;
    }

    std::size_t reserved_bytes() const { return reserved_; }

private:
    StatePlan* outer_;
    std::vector<PendingState*> buffers_;
    std::size_t reserved_ = 0;
};

// A fixed-size array of effect state, every element starting at `initial`.
// Sized once, when the effect is built: outside a chain's plan it is allocated
// and filled at once; inside one it is reserved, and the chain allocates it
// before the first sample is processed (data() is null until then). Neither
// copyable nor movable: the plan holds its address.
template <class T>
class StateBuffer final : private PendingState {
public:
    StateBuffer(std::size_t count, T initial)
        : size_(count), initial_(initial) {
        const std::size_t bytes = checked_state_bytes(count, sizeof(T));
        if (StatePlan* plan = StatePlan::current()) {
            plan->reserve(bytes, this);
        } else {
            allocate();
        }
    }
    StateBuffer(const StateBuffer&) = delete;
    StateBuffer& operator=(const StateBuffer&) = delete;
    ~StateBuffer() {
        if (data_ != nullptr) {
            StateAllocator<T>().deallocate(data_, size_);
        }
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    void allocate() override {
        if (data_ == nullptr && size_ != 0) {
            T* p = StateAllocator<T>().allocate(size_);
            std::uninitialized_fill_n(p, size_, initial_);
            data_ = p;
        }
    }

    T* data_ = nullptr;
    std::size_t size_;
    T initial_;
};

// Copies the first min(into.size(), from.size()) values of `from` into `into`
// (both allocated): the running state an effect takes over from the one it
// replaces. Values `from` does not have keep their initial value.
template <class T>
void carry_values(StateBuffer<T>& into, const StateBuffer<T>& from) {
    const std::size_t n = std::min(into.size(), from.size());
    if (n != 0) {
        std::copy_n(from.data(), n, into.data());
    }
}

}  // namespace ondra
