#include "resample/resampler.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>


namespace ondra {

namespace {

using u128 = unsigned __int128;

static_assert(ResampleFilter::kTapMultiple == 32, "the dot product works in blocks of 32 taps");

// Every output sample is a dot product accumulated in 32 partial sums (tap j
// into sum j mod 32, in increasing j) that are then added up in one fixed
// tree. Vector units of 4, 8 or 16 lanes hold the 32 sums in 8, 4 or 2
// registers and perform the same single-precision operations on each, so
// every instruction set gives the same bits; the widest the processor offers
// is chosen at run time.
template <int W>
struct Lanes {
    typedef float type __attribute__((vector_size(W * sizeof(float))));
};
template <int W>
using lanes_t = typename Lanes<W>::type;

template <int W>
[[gnu::always_inline]] inline lanes_t<W> load_lanes(const float* p) {
    lanes_t<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The 32 partial sums added up in one tree: the upper 16 onto the lower 16,
// then 8 onto 8, 4 onto 4, and the last four as (s0 + s2) + (s1 + s3).
inline float sum4(lanes_t<4> v) { return (v[0] + v[2]) + (v[1] + v[3]); }

template <int W>
[[gnu::always_inline]] inline float sum32(const lanes_t<W>* acc) {
    if constexpr (W == 16) {
        const lanes_t<16> v = acc[0] + acc[1];
        const lanes_t<8> w = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                             __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
        return sum4(__builtin_shufflevector(w, w, 0, 1, 2, 3) + __builtin_shufflevector(w, w, 4, 5, 6, 7));
    } else if constexpr (W == 8) {
        const lanes_t<8> w = (acc[0] + acc[2]) + (acc[1] + acc[3]);
        return sum4(__builtin_shufflevector(w, w, 0, 1, 2, 3) + __builtin_shufflevector(w, w, 4, 5, 6, 7));
    } else {
        static_assert(W == 4, "4, 8 or 16 lanes");
        return sum4(((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7])));
    }
}

// Dot products of one coefficient row with G channels' frames; G only shares
// the coefficient loads, each channel's sums are its own.
template <int W, int G>
[[gnu::always_inline]] inline void dot(const float* coef, const float* const* x, int taps, float* out) {
    constexpr int K = 32 / W;
    lanes_t<W> acc[G][K];
    for (int g = 0; g < G; ++g) {
        for (int k = 0; k < K; ++k) {
            acc[g][k] = lanes_t<W>{};
        }
    }
    for (int j = 0; j < taps; j += 32) {
        lanes_t<W> c[K];
        for (int k = 0; k < K; ++k) {
            c[k] = load_lanes<W>(coef + j + k * W);
        }
        for (int g = 0; g < G; ++g) {
            for (int k = 0; k < K; ++k) {
                acc[g][k] = acc[g][k] + c[k] * load_lanes<W>(x[g] + j + k * W);
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        out[g] = sum32<W>(acc[g]);
    }
}

// One output frame's place: its first input frame in the history and its
// coefficient rows (row1 and the blend a only for an interpolated table).
struct ResampleStep {
    std::size_t offset;
    const float* row0;
    const float* row1;
    float a;
};

struct StepBatch {
    const ResampleStep* steps;
    std::size_t count;
    const float* history;
    std::size_t capacity;
    std::size_t channels;
    int taps;
    bool interpolated;
    float* out;
};

template <int W, int G>
[[gnu::always_inline]] inline void run_steps(const StepBatch& b) {
    for (std::size_t i = 0; i < b.count; ++i) {
        const ResampleStep& step = b.steps[i];
        float* const o = b.out + i * b.channels;
        const float* const x0 = b.history + step.offset;
        if (!b.interpolated) {
            std::size_t c = 0;
            for (; c + G <= b.channels; c += G) {
                const float* x[G];
                for (int g = 0; g < G; ++g) {
                    x[g] = x0 + (c + static_cast<std::size_t>(g)) * b.capacity;
                }
                dot<W, G>(step.row0, x, b.taps, o + c);
            }
            for (; c < b.channels; ++c) {
                const float* x[1] = {x0 + c * b.capacity};
                dot<W, 1>(step.row0, x, b.taps, o + c);
            }
        } else {
            for (std::size_t c = 0; c < b.channels; ++c) {
                const float* x[1] = {x0 + c * b.capacity};
                float d0;
                float d1;
                dot<W, 1>(step.row0, x, b.taps, &d0);
                dot<W, 1>(step.row1, x, b.taps, &d1);
                o[c] = d0 + step.a * (d1 - d0);
            }
        }
    }
}

void run_steps_base(const StepBatch& b) { run_steps<4, 1>(b); }

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRA_RESAMPLE_DISPATCH 1
__attribute__((target("avx"))) void run_steps_avx(const StepBatch& b) { run_steps<8, 2>(b); }
__attribute__((target("avx512f"))) void run_steps_avx512(const StepBatch& b) { run_steps<16, 2>(b); }
#endif

using StepRunner = void (*)(const StepBatch&);

// The widest vector unit this processor has; ONDRA_RESAMPLE_ISA=base, avx or
// avx512 caps the choice (the test suite checks that each gives the same bits).
StepRunner step_runner() {
#ifdef ONDRA_RESAMPLE_DISPATCH
    const char* cap = std::getenv("ONDRA_RESAMPLE_ISA");
    const std::string limit = cap != nullptr ? cap : "avx512";
    __builtin_cpu_init();
    if (limit == "avx512" && __builtin_cpu_supports("avx512f")) {
        return run_steps_avx512;
    }
    if ((limit == "avx512" || limit == "avx") && __builtin_cpu_supports("avx")) {
        return run_steps_avx;
    }
#endif
    return run_steps_base;
}

std::uint64_t reduced(std::int64_t a, std::int64_t b) {
    return static_cast<std::uint64_t>(a / std::gcd(a, b));
}

std::uint64_t ceil_ratio(u128 numerator, u128 denominator) {
    const u128 q = (numerator + denominator - 1) / denominator;
    if (q > std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("too many output frames");
    }
    return static_cast<std::uint64_t>(q);
}

}  // namespace

std::uint64_t resampled_length(std::uint64_t frames, std::int64_t source_rate,
                               std::int64_t target_rate) {
    if (source_rate < 1 || target_rate < 1) {
        throw std::invalid_argument("sample rates must be positive.");
    }
    return ceil_ratio(static_cast<u128>(frames) * reduced(target_rate, source_rate),
                      reduced(source_rate, target_rate));
}

Resampler::Resampler(std::int64_t source_rate, std::int64_t target_rate, int channels,
                     ResampleQuality quality)
    : source_rate_(source_rate), target_rate_(target_rate), channels_(channels), quality_(quality) {
    if (channels < 1) {
        throw std::invalid_argument("a resampler needs at least one channel.");
    }
    filter_ = std::make_unique<ResampleFilter>(source_rate, target_rate, quality);
    const std::size_t taps = static_cast<std::size_t>(filter_->taps());
    // One filter length of frames kept between steps, and at least as many new
    // ones per step, so each step computes many outputs per compaction.
    capacity_ = taps + std::max<std::size_t>(4096, taps);
    history_.resize(checked_state_bytes(capacity_, sizeof(float) * static_cast<std::size_t>(channels)) /
                    sizeof(float));
    reset();
}

void Resampler::reset() {
    const int left = filter_->left();
    // The frames before the signal's first are silent.
    base_ = -left;
    held_ = static_cast<std::size_t>(left);
    for (int c = 0; c < channels_; ++c) {
        std::fill_n(history_.data() + static_cast<std::size_t>(c) * capacity_, held_, 0.0f);
    }
    frames_in_ = 0;
    next_ = 0;
    position_ = 0;
    fraction_ = 0;
}

std::uint64_t Resampler::ready_after(std::uint64_t frames) const {
    // Output k is complete once input frame floor(k down / up) + right() has arrived.
    const std::uint64_t end = frames_in_ + frames;
    const std::uint64_t right = static_cast<std::uint64_t>(filter_->right());
    if (end <= right) {
        return 0;
    }
    return ceil_ratio(static_cast<u128>(end - right) * filter_->up(), filter_->down()) - next_;
}

std::uint64_t Resampler::pending() const {
    return resampled_length(frames_in_, source_rate_, target_rate_) - next_;
}

void Resampler::append(const float* in, std::size_t frames) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    for (std::size_t c = 0; c < width; ++c) {
        float* dst = history_.data() + c * capacity_ + held_;
        const float* src = in + c;
        for (std::size_t f = 0; f < frames; ++f) {
            dst[f] = src[f * width];
        }
    }
    held_ += frames;
    frames_in_ += frames;
}

void Resampler::append_silence(std::size_t frames) {
    for (int c = 0; c < channels_; ++c) {
        std::fill_n(history_.data() + static_cast<std::size_t>(c) * capacity_ + held_, frames, 0.0f);
    }
    held_ += frames;
}

std::size_t Resampler::emit(float* out, std::uint64_t limit) {
    static const StepRunner runner = step_runner();
    const ResampleFilter& f = *filter_;
    const std::int64_t end = base_ + static_cast<std::int64_t>(held_);
    const std::uint64_t up = f.up();
    const std::int64_t whole_step = static_cast<std::int64_t>(f.down() / up);
    const std::uint64_t fraction_step = f.down() % up;
    const std::size_t width = static_cast<std::size_t>(channels_);
    constexpr std::size_t kBatch = 256;
    ResampleStep steps[kBatch];
    std::size_t written = 0;
    for (;;) {
        // The places of the next outputs whose window the history covers ...
        std::size_t count = 0;
        while (count < kBatch && next_ < limit && position_ + f.right() < end) {
            ResampleStep& step = steps[count++];
            step.offset = static_cast<std::size_t>(position_ - f.left() - base_);
            if (!f.interpolated()) {
                step.row0 = f.row(fraction_);
                step.row1 = step.row0;
                step.a = 0.0f;
            } else {
                // Position r / up between rows p / P and (p + 1) / P.
                const std::uint64_t scaled = fraction_ * f.phases();
                const std::uint64_t p = scaled / up;
                step.row0 = f.row(p);
                step.row1 = f.row(p + 1);
                step.a = static_cast<float>(static_cast<double>(scaled % up) / static_cast<double>(up));
            }
            position_ += whole_step;
            fraction_ += fraction_step;
            if (fraction_ >= up) {
                fraction_ -= up;
                ++position_;
            }
            ++next_;
        }
        if (count == 0) {
            return written;
        }
        // ... then their samples.
        runner(StepBatch{steps, count, history_.data(), capacity_, width, f.taps(), f.interpolated(),
                         out + written * width});
        written += count;
    }
}

void Resampler::compact() {
    // Frames before the next output's window are no longer needed.
    const std::int64_t first = position_ - filter_->left();
    if (first <= base_) {
        return;
    }
    const std::size_t drop = std::min(static_cast<std::size_t>(first - base_), held_);
    const std::size_t keep = held_ - drop;
    for (int c = 0; c < channels_; ++c) {
        float* const h = history_.data() + static_cast<std::size_t>(c) * capacity_;
        std::memmove(h, h + drop, keep * sizeof(float));
    }
    held_ = keep;
    base_ += static_cast<std::int64_t>(drop);
}

std::size_t Resampler::process(const float* in, std::size_t frames, float* out) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    std::size_t written = 0;
    do {
        const std::size_t take = std::min(frames, capacity_ - held_);
        append(in, take);
        in += take * width;
        frames -= take;
        written += emit(out + written * width, std::numeric_limits<std::uint64_t>::max());
        compact();
    } while (frames > 0);
    return written;
}

std::size_t Resampler::flush(float* out) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    const std::uint64_t total = resampled_length(frames_in_, source_rate_, target_rate_);
    std::size_t written = 0;
    while (next_ < total) {
        append_silence(capacity_ - held_);
        written += emit(out + written * width, total);
        compact();
    }
    reset();
    return written;
}

StateVector<float> resample_signal(const float* in, std::size_t frames, int channels,
                                   std::int64_t source_rate, std::int64_t target_rate,
                                   ResampleQuality quality) {
    Resampler resampler(source_rate, target_rate, channels, quality);
    const std::uint64_t length = resampled_length(frames, source_rate, target_rate);
    const std::size_t width = static_cast<std::size_t>(channels);
    StateVector<float> out(checked_state_bytes(static_cast<std::size_t>(length), sizeof(float) * width) /
                           sizeof(float));
    const std::size_t head = resampler.process(in, frames, out.data());
    resampler.flush(out.data() + head * width);
    return out;
}

}  // namespace ondra
