// Native checks of the channel-parallel runner: the exact range split, the
// walk over blocks, and what happens when a worker thread cannot be started.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "effects/parallel.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (!ok) {
        std::fprintf(stderr, "line %d: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

using Ranges = std::vector<std::pair<int, int>>;

// Starts real threads but fails the `fail_at`-th start (0-based; -1 never).
struct FlakyLauncher {
    int fail_at = -1;
    int started = 0;
    template <class Task>
    std::thread operator()(Task&& task) {
        if (started == fail_at) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++started;
        return std::thread(std::forward<Task>(task));
    }
};

Ranges run(int channels, unsigned workers, int fail_at = -1, int* threads_started = nullptr) {
    Ranges ranges;
    std::mutex m;
    auto fn = [&](int b, int e) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(b, e);
    };
    FlakyLauncher launch{fail_at};
    ondra::detail::parallel_for_channels_with(channels, workers, fn, launch);
    if (threads_started) *threads_started = launch.started;
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

void test_range_split() {
    int started = 0;
    CHECK((run(5, 3, -1, &started) == Ranges{{0, 2}, {2, 4}, {4, 5}}) && started == 3);
    CHECK((run(8, 3, -1, &started) == Ranges{{0, 3}, {3, 6}, {6, 8}}) && started == 3);
    CHECK((run(2, 8, -1, &started) == Ranges{{0, 1}, {1, 2}}) && started == 2);
    CHECK((run(3, 2, -1, &started) == Ranges{{0, 2}, {2, 3}}) && started == 2);
    for (unsigned w : {0u, 1u}) {
        CHECK((run(6, w, -1, &started) == Ranges{{0, 6}}) && started == 0);
    }
    CHECK((run(1, 8, -1, &started) == Ranges{{0, 1}}) && started == 0);
    // Worker counts beyond the int range are compared as unsigned numbers.
    CHECK((run(3, 0xFFFFFFFFu, -1, &started) == Ranges{{0, 1}, {1, 2}, {2, 3}}) && started == 3);
}

void test_thread_start_failure() {
    // A later thread fails: the calling thread takes over that range and the
    // rest, every channel is processed exactly once, and nothing is thrown.
    int started = 0;
    const Ranges r = run(8, 4, 2, &started);
    CHECK(started == 2);
    CHECK((r == Ranges{{0, 2}, {2, 4}, {4, 8}}));

    // The very first thread fails: the error propagates and nothing runs.
    bool threw = false;
    Ranges ranges;
    auto fn = [&](int b, int e) { ranges.emplace_back(b, e); };
    FlakyLauncher launch{0};
    try {
        ondra::detail::parallel_for_channels_with(4, 2, fn, launch);
    } catch (const std::system_error&) {
        threw = true;
    }
    CHECK(threw);
    CHECK(ranges.empty());
}

void test_block_walk() {
    // 3 channels x 10 frames in blocks of 4: blocks of 4, 4, 2 per channel, in
    // frame order, each channel's samples `channels` apart.
    const int channels = 3;
    const std::size_t frames = 10;
    std::vector<float> data(frames * channels);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    for (unsigned workers : {1u, 2u, 3u}) {
        std::vector<std::vector<std::size_t>> blocks(channels);
        std::vector<float> seen[channels];
        ondra::for_each_channel_block(
            data.data(), frames, channels, 4, workers,
            [&](int ch, float* first, std::size_t n, std::size_t stride) {
                blocks[ch].push_back(n);
                for (std::size_t k = 0; k < n; ++k) seen[ch].push_back(first[k * stride]);
            });
        for (int ch = 0; ch < channels; ++ch) {
            CHECK((blocks[ch] == std::vector<std::size_t>{4, 4, 2}));
            bool in_order = seen[ch].size() == frames;
            for (std::size_t f = 0; in_order && f < frames; ++f) {
                in_order = seen[ch][f] == static_cast<float>(f * channels + ch);
            }
            CHECK(in_order);
        }
    }
    // A block length beyond the buffer gives one block; zero frames give none.
    int calls = 0;
    ondra::for_each_channel_block(data.data(), frames, 1, static_cast<std::size_t>(-1), 1,
                                  [&](int, float*, std::size_t n, std::size_t) {
                                      CHECK(n == frames);
                                      ++calls;
                                  });
    ondra::for_each_channel_block(data.data(), 0, 2, 8, 2,
                                  [&](int, float*, std::size_t, std::size_t) { ++calls; });
    CHECK(calls == 1);
}

}  // namespace

int main() {
    test_range_split();
    test_thread_start_failure();
    test_block_walk();
    if (failures == 0) std::puts("all native runner checks passed");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
