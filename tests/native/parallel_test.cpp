// Native checks of the channel-parallel runner: the exact range split, the
// walk over blocks, and what happens when a worker thread cannot be started.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "effects/parallel.hpp"
#include "tests/native/check.hpp"

namespace {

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

void test_group_walk() {
    // 7 channels x 10 frames in blocks of 4: each runner range is cut into
    // groups of at most four adjacent channels; every sample is visited once,
    // each channel's frames in order.
    const int channels = 7;
    const std::size_t frames = 10;
    std::vector<float> data(frames * channels);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    for (unsigned workers : {1u, 2u, 3u}) {
        std::vector<std::vector<float>> seen(channels);
        std::mutex m;
        ondra::for_each_channel_group(
            data.data(), frames, channels, 4, workers,
            [&](auto lanes, int first, float* block, std::size_t n, std::size_t stride) {
                constexpr int G = decltype(lanes)::value;
                std::lock_guard<std::mutex> lock(m);
                CHECK(G >= 1 && G <= ondra::kLanes && n <= 4 && stride == channels);
                for (std::size_t k = 0; k < n; ++k)
                    for (int l = 0; l < G; ++l) seen[first + l].push_back(block[k * stride + l]);
            });
        for (int ch = 0; ch < channels; ++ch) {
            bool in_order = seen[ch].size() == frames;
            for (std::size_t f = 0; in_order && f < frames; ++f) {
                in_order = seen[ch][f] == static_cast<float>(f * channels + ch);
            }
            CHECK(in_order);
        }
    }
}

void test_sample_map_covers_every_sample_once() {
    for (int channels : {1, 2, 3, 8}) {
        for (unsigned workers : {1u, 2u, 3u, 8u}) {
            for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1001}}) {
                std::vector<float> data(frames * channels, 1.0f);
                ondra::map_samples(data.data(), frames, channels, workers, [](float x) { return x + 1.0f; });
                bool all_twice = true;
                for (float v : data) all_twice = all_twice && v == 2.0f;
                CHECK(all_twice);
            }
        }
    }
}

void test_lane_helpers_follow_the_scalar_rules() {
    // max_of/min_of/pick keep std::max/std::min's treatment of NaN per lane,
    // and loads/stores of a partial group touch only its lanes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float a[4] = {nan, 1.0f, -0.0f, 3.0f};
    const float b[4] = {2.0f, nan, 0.0f, -3.0f};
    const ondra::f32x4 va = ondra::load_lanes<4>(a);
    const ondra::f32x4 vb = ondra::load_lanes<4>(b);
    const ondra::f32x4 mx = ondra::max_of(va, vb);
    const ondra::f32x4 mn = ondra::min_of(va, vb);
    for (int l = 0; l < 4; ++l) {
        const float smax = std::max(a[l], b[l]);
        const float smin = std::min(a[l], b[l]);
        CHECK(std::memcmp(&smax, &mx[l], 4) == 0 || (std::isnan(smax) && std::isnan(mx[l])));
        CHECK(std::memcmp(&smin, &mn[l], 4) == 0 || (std::isnan(smin) && std::isnan(mn[l])));
        CHECK(std::fabs(a[l]) == ondra::abs_of(va)[l] || std::isnan(a[l]));
    }
    float row[5] = {1, 2, 3, 4, 5};
    const ondra::f32x4 three = ondra::load_lanes<3>(row);
    CHECK(three[0] == 1 && three[1] == 2 && three[2] == 3 && three[3] == 0);
    ondra::store_lanes<2>(row + 2, ondra::splat(9.0f));
    CHECK(row[1] == 2 && row[2] == 9 && row[3] == 9 && row[4] == 5);
}

}  // namespace

int main() {
    test_range_split();
    test_thread_start_failure();
    test_block_walk();
    test_group_walk();
    test_sample_map_covers_every_sample_once();
    test_lane_helpers_follow_the_scalar_rules();
    if (native_check::failures() == 0) std::puts("all native runner checks passed");
    return native_check::failures() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
