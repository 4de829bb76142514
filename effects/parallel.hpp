#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

#include "effects/simd.hpp"
#include "effects/state.hpp"

namespace ondra {

namespace detail {

// Starts a std::thread; replaced by a test double in the runner's native tests.
struct StdThreadLauncher {
    template <class Task>
    std::thread operator()(Task&& task) const {
        return std::thread(std::forward<Task>(task));
    }
};

// Body of parallel_for_channels with the way threads are started made explicit.
//
// A thread that cannot be started after others are already running does not
// abandon the call: the calling thread processes that range and every range
// after it, then joins the threads that did start, so the call still returns
// with every channel processed exactly once. Only when the very first thread
// cannot be started does the error propagate (no thread is running then).
template <class F, class Launch>
void parallel_for_channels_with(int channels, unsigned workers, F& fn, Launch& launch) {
    if (channels > 1 && workers > 1) {
        const unsigned n = std::min(workers, static_cast<unsigned>(channels));
        StateVector<std::thread> threads;
        threads.reserve(n);
        const int base = static_cast<int>(static_cast<unsigned>(channels) / n);
        const int rem = static_cast<int>(static_cast<unsigned>(channels) % n);
        int begin = 0;
        for (unsigned i = 0; i < n; ++i) {
            const int end = begin + base + (static_cast<int>(i) < rem ? 1 : 0);
            try {
                threads.push_back(launch([&fn, begin, end] { fn(begin, end); }));
            } catch (...) {
                if (threads.empty()) {
                    throw;
                }
                fn(begin, channels);
                for (std::thread& t : threads) {
                    t.join();
                }
                return;
            }
            begin = end;
        }
        for (std::thread& t : threads) {
            t.join();
        }
    } else {
        fn(0, channels);
    }
}

}  // namespace detail

// Splits channels 0 .. channels-1 into min(workers, channels) contiguous
// ranges (the first channels % n ranges one channel longer), runs fn(begin, end)
// for each on its own thread and joins them all before returning. With one
// channel or at most one worker, fn(0, channels) runs on the calling thread.
template <class F>
void parallel_for_channels(int channels, unsigned workers, F&& fn) {
    detail::StdThreadLauncher launch;
    detail::parallel_for_channels_with(channels, workers, fn, launch);
}

// The walk of a channel-independent effect: each channel in ascending order,
// its frames block by block (the last block may be shorter), spread over
// worker threads by channel. block_fn(channel, first, count, stride) processes
// `count` samples of one channel starting at `first`, `stride` floats apart;
// per-channel state carries from one block to the next in the effect.
template <class BlockFn>
void for_each_channel_block(float* data, std::size_t frames, int channels,
                            std::size_t block_size, unsigned workers, BlockFn&& block_fn) {
    if (frames == 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(channels);
    parallel_for_channels(channels, workers, [&](int begin, int end) {
        for (int ch = begin; ch < end; ++ch) {
            std::size_t start = 0;
            while (start < frames) {
                const std::size_t count = std::min(block_size, frames - start);
                block_fn(ch, data + start * stride + static_cast<std::size_t>(ch), count, stride);
                start += count;
            }
        }
    });
}

// The walk for effects that compute up to kLanes adjacent channels at once,
// one channel per vector lane: each thread takes its channel range in groups
// of kLanes channels (the last group may be smaller) and walks the frames
// block by block. group_fn(lanes, first_channel, first, count,
// stride) processes `count` frames of the group starting at `first` (the sample
// of first_channel), frames `stride` floats apart; `lanes` is a
// std::integral_constant holding the group's channel count, so loads and stores
// of the group compile to fixed-size moves. Channels stay independent, so the
// result is the one of the per-channel walk.
template <class GroupFn>
void for_each_channel_group(float* data, std::size_t frames, int channels, std::size_t block_size,
                            unsigned workers, GroupFn&& group_fn) {
    if (frames == 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(channels);
    parallel_for_channels(channels, workers, [&](int begin, int end) {
        // Block by block, every group of the range in turn: a block is then
        // still in cache for the range's next group. Each channel still sees
        // its blocks in order, so the result is that of the per-channel walk.
        std::size_t start = 0;
        while (start < frames) {
            const std::size_t count = std::min(block_size, frames - start);
            for (int first = begin; first < end; first += kLanes) {
                float* const block = data + start * stride + static_cast<std::size_t>(first);
                switch (std::min(kLanes, end - first)) {
                    case 1: group_fn(std::integral_constant<int, 1>{}, first, block, count, stride); break;
                    case 2: group_fn(std::integral_constant<int, 2>{}, first, block, count, stride); break;
                    case 3: group_fn(std::integral_constant<int, 3>{}, first, block, count, stride); break;
                    default: group_fn(std::integral_constant<int, 4>{}, first, block, count, stride); break;
                }
            }
            start += count;
        }
    });
}

// Stateless per-sample effects: every sample is mapped on its own, so how the
// samples are divided among the threads cannot change the output. Each
// runner range [begin, end) of channels takes the proportional slab of whole
// frames [frames * begin / channels, frames * end / channels) across all
// channels instead of a column: the threads then write separate stretches of
// memory (no cache line is shared between them) and each slab is one flat,
// vectorisable run.
template <class Step>
void map_samples(float* data, std::size_t frames, int channels, unsigned workers, Step step) {
    if (frames == 0) {
        return;
    }
    const std::size_t width = static_cast<std::size_t>(channels);
    parallel_for_channels(channels, workers, [&](int begin, int end) {
        const std::size_t first = frames * static_cast<std::size_t>(begin) / width;
        const std::size_t last = frames * static_cast<std::size_t>(end) / width;
        float* const p = data + first * width;
        const std::size_t n = (last - first) * width;
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = step(p[i]);
        }
    });
}

}  // namespace ondra
