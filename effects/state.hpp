#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace ondra {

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
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* p = ::operator new(n * sizeof(T), std::nothrow);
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

// The container for all state an effect sizes at construction.
template <class T>
using StateVector = std::vector<T, StateAllocator<T>>;

}  // namespace ondra
