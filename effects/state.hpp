#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace ondra {

namespace memory_limits {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Bytes in a cgroup limit file: a decimal count; "max", a missing or
// unreadable file or anything else means no limit.
inline std::size_t bytes_in_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty()) {
        return kNone;
    }
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return kNone;
        }
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (kNone - digit) / 10) {
            return kNone;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The smallest limit in `file` of cgroup `group` ("/a/b", as /proc/self/cgroup
// names it) under the hierarchy mounted at `mount`, and of each of its parents
// up to the hierarchy's root: a parent's limit binds its children too. A group
// missing under the mount (a container that sees its own cgroup as the root)
// leaves the root's file, which is then the container's.
inline std::size_t smallest_upwards(const std::string& mount, std::string group, const char* file) {
    std::size_t least = kNone;
    while (!group.empty() && group.back() == '/') {
        group.pop_back();
    }
    for (;;) {
        least = std::min(least, bytes_in_file(mount + group + "/" + file));
        if (group.empty()) {
            return least;
        }
        group.erase(group.rfind('/'));
    }
}

// The memory limit of the cgroups listed in `self_cgroup` (the format of
// /proc/self/cgroup: "id:controllers:path" a line) with the hierarchies under
// `root` (/sys/fs/cgroup): cgroup v2's memory.max ("0::path", the unified
// hierarchy at the root) and cgroup v1's memory.limit_in_bytes (the line whose
// controllers include "memory", mounted at root/memory); the smallest found.
inline std::size_t cgroup_limit(const std::string& self_cgroup, const std::string& root) {
    std::ifstream in(self_cgroup);
    std::size_t least = kNone;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string group = line.substr(second + 1);
        if (controllers == ",,") {
            least = std::min(least, smallest_upwards(root, group, "memory.max"));
        } else if (controllers.find(",memory,") != std::string::npos) {
            least = std::min(least, smallest_upwards(root + "/memory", group, "memory.limit_in_bytes"));
        }
    }
    return least;
}

// The soft limit of a resource (RLIMIT_AS, RLIMIT_DATA) in bytes, or none.
inline std::size_t resource_limit(int resource) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(kNone)) {
        return kNone;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Bytes of physical memory in this machine, or none where the system does
// not say.
inline std::size_t physical() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return kNone;
    }
    const std::size_t p = static_cast<std::size_t>(pages);
    const std::size_t s = static_cast<std::size_t>(page_size);
    return p > kNone / s ? kNone : p * s;
}

}  // namespace memory_limits

// Bytes of memory this process may use: the smallest of the machine's
// physical memory, the memory limit of its cgroup and of every parent cgroup
// (v2 memory.max, v1 memory.limit_in_bytes) and its address-space and data
// limits (RLIMIT_AS, RLIMIT_DATA). No effect state larger than this can be
// served without the out-of-memory killer stepping in or an allocation
// failing half way, so such a request is refused (std::bad_alloc, Python
// MemoryError) before any of it is touched. Nothing is subtracted for memory
// already in use: the rule is a ceiling for absurd requests, not a forecast.
// Physical memory and the cgroups are read once per process (a few small
// files); the resource limits, one system call each, on every call, so a
// limit set after start-up counts. Where nothing says, nothing is refused on
// this ground.
inline std::size_t usable_memory_bytes() {
    static const std::size_t fixed =
        std::min(memory_limits::physical(), memory_limits::cgroup_limit("/proc/self/cgroup", "/sys/fs/cgroup"));
    return std::min({fixed, memory_limits::resource_limit(RLIMIT_AS), memory_limits::resource_limit(RLIMIT_DATA)});
}

// Bytes of `count` objects of `size` bytes each; a count whose bytes overflow
// or exceed the memory this process may use raises std::bad_alloc.
inline std::size_t checked_state_bytes(std::size_t count, std::size_t size) {
    if (count > std::numeric_limits<std::size_t>::max() / size) {
        throw std::bad_array_new_length();
    }
    const std::size_t bytes = count * size;
    if (bytes > usable_memory_bytes()) {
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
// allocating; once the total passes usable_memory_bytes() the next reservation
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
        if (!fits(bytes)) {
            throw std::bad_alloc();
        }
        reserved_ += bytes;
    }

    void reserve(std::size_t bytes, PendingState* buffer) {
        if (!fits(bytes)) {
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
    // The ceiling is read on every call (a resource limit may have been
    // lowered under what is already reserved).
    bool fits(std::size_t bytes) const {
        const std::size_t ceiling = usable_memory_bytes();
        return reserved_ <= ceiling && bytes <= ceiling - reserved_;
    }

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
