#include "resample/resampler.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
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
// into sum j mod 32, in increasing j, each step one IEEE single-precision
// fused multiply-add: one rounding per tap) that are then added up in one
// fixed tree. Vector units of 16 or 8 lanes hold the 32 sums in 2 or 4
// registers and use the processor's fused multiply-add instructions; a
// processor without them gets the same correctly rounded operation from the C
// library (std::fma), several times slower. So every processor gives the same
// bits; the fastest path it offers is chosen at run time.

// One output frame's place: its first input frame in the history and its
// coefficient rows (row1 and the blend a only for an interpolated table), or
// the one input frame it copies (identity >= 0: a unit-impulse row).
struct ResampleStep {
    std::size_t offset;
    const float* row0;
    const float* row1;
    float a;
    int identity;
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

// A run of consecutive output frames of an exact table (no interpolation):
// the first one's window starts at `offset` in the history with row
// `fraction`; each next one moves `whole_step` frames and `fraction_step`
// rows on (one frame more where the row passes `up`).
struct StepWalk {
    const float* history;
    std::size_t capacity;
    std::size_t channels;
    int taps;
    const float* rows;        // row r at rows + r * taps
    const int* identities;    // per row: the tap of a unit impulse, or -1
    std::size_t offset;
    std::uint64_t fraction;
    std::uint64_t up;
    std::size_t whole_step;
    std::uint64_t fraction_step;
    std::size_t count;
    float* out;
};

// A filter run with output frames in vector lanes (ResampleFilter::lanes():
// an exact table of few, short rows). Output k = q up + p sits at input frame q down + floor(p down / up)
// with row p down mod up: for each p, the outputs q are a decimation by
// `down`. The input is first split into its `down` phases (phase s holds the
// frames s, s + down, ... from `offset`), so that one tap of consecutive
// outputs of the same p reads consecutive floats of one phase; only a row's
// nonzero taps are multiplied (every other tap of a half-band is zero, all
// but one of a unit impulse).
struct LaneRow {
    const float* coefficients;  // the row's nonzero taps, in increasing tap
    const std::size_t* places;  // for each: where its input starts in the phase scratch
    std::size_t nonzero;
    std::size_t first;          // the first of the call's outputs with this row ...
    std::size_t count;          // ... and how many (every up-th from there)
};

struct LaneWalk {
    const float* history;
    std::size_t capacity;
    std::size_t channels;
    std::size_t offset;         // history frame of the first output's window
    std::size_t down;
    std::size_t span;           // history frames the windows cover, from offset
    std::size_t fill;           // phase frames read (the rest of a vector: zeros)
    float* phases;              // scratch: `down` runs of phase_length floats
    std::size_t phase_length;
    LaneRow rows[ResampleFilter::kLaneRows];
    std::size_t up;
    float* out;
};

// Without vector fused multiply-add: std::fma per lane (correctly rounded
// in the C library where the processor lacks the instruction).
namespace base_isa {
inline float fma_lane(float acc, float c, float x) { return std::fma(c, x, acc); }
#define ONDRA_KERNEL_LANES 4
#define ONDRA_KERNEL_GROUP 1
#define ONDRA_KERNEL_LANE_BLOCK 1
#define ONDRA_KERNEL_FMA(acc, c, x) \
    lanes{fma_lane(acc[0], c[0], x[0]), fma_lane(acc[1], c[1], x[1]), fma_lane(acc[2], c[2], x[2]), \
          fma_lane(acc[3], c[3], x[3])}
#include "resample/kernel.inc"
}  // namespace base_isa

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRA_RESAMPLE_DISPATCH 1
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2_isa {
#define ONDRA_KERNEL_LANES 8
#define ONDRA_KERNEL_GROUP 2
#define ONDRA_KERNEL_LANE_BLOCK 2
#define ONDRA_KERNEL_FMA(acc, c, x) \
    reinterpret_cast<lanes>(_mm256_fmadd_ps(reinterpret_cast<__m256>(c), reinterpret_cast<__m256>(x), \
                                            reinterpret_cast<__m256>(acc)))
#include "resample/kernel.inc"
}  // namespace avx2_isa
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512_isa {
#define ONDRA_KERNEL_LANES 16
#define ONDRA_KERNEL_GROUP 2
#define ONDRA_KERNEL_LANE_BLOCK 4
#define ONDRA_KERNEL_FMA(acc, c, x) \
    reinterpret_cast<lanes>(_mm512_fmadd_ps(reinterpret_cast<__m512>(c), reinterpret_cast<__m512>(x), \
                                            reinterpret_cast<__m512>(acc)))
#include "resample/kernel.inc"
}  // namespace avx512_isa
#pragma GCC pop_options
#endif

struct StepRunner {
    void (*steps)(const StepBatch&);
    void (*walk)(const StepWalk&);
    void (*lanes)(const LaneWalk&);
};

// The fastest path this processor has; ONDRA_RESAMPLE_ISA=base or avx2 caps
// the choice (the test suite checks that each gives the same bits).
StepRunner step_runner() {
#ifdef ONDRA_RESAMPLE_DISPATCH
    const char* cap = std::getenv("ONDRA_RESAMPLE_ISA");
    const std::string limit = cap != nullptr ? cap : "avx512";
    __builtin_cpu_init();
    if (limit == "avx512" && __builtin_cpu_supports("avx512f")) {
        return {avx512_isa::run_steps, avx512_isa::run_walk, avx512_isa::run_lanes};
    }
    if (limit != "base" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return {avx2_isa::run_steps, avx2_isa::run_walk, avx2_isa::run_lanes};
    }
#endif
    return {base_isa::run_steps, base_isa::run_walk, base_isa::run_lanes};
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

ResampleStage::ResampleStage(std::int64_t source_rate, std::int64_t target_rate,
                             const ResampleBand& band, int channels)
    : filter_(source_rate, target_rate, band), channels_(channels) {
    const std::size_t taps = static_cast<std::size_t>(filter_.taps());
    // One filter length of frames kept between steps, and at least as many new
    // ones per step, so each step computes many outputs per compaction.
    capacity_ = taps + std::max<std::size_t>(4096, taps);
    history_.resize(checked_state_bytes(capacity_, sizeof(float) * static_cast<std::size_t>(channels)) /
                    sizeof(float));
    if (filter_.lanes()) {
        const std::size_t down = static_cast<std::size_t>(filter_.down());
        // A call's windows lie in the history: at most capacity_ frames, in
        // `down` phases, plus the outputs rounded up to whole vectors.
        phase_length_ = capacity_ / down + taps / down + 64;
        phases_.resize(checked_state_bytes(phase_length_, sizeof(float) * down) / sizeof(float));
        for (std::uint64_t r = 0; r < filter_.up(); ++r) {
            lane_begin_.push_back(lane_taps_.size());
            const float* const row = filter_.row(r);
            for (std::size_t m = 0; m < taps; ++m) {
                if (row[m] != 0.0f) {
                    lane_coefficients_.push_back(row[m]);
                    lane_taps_.push_back(m);
                }
            }
        }
        lane_begin_.push_back(lane_taps_.size());
        // Where each tap's input starts in the phase scratch, for each row
        // p0 a call can start with: output p of the call has row
        // p down mod up and its window starts `shift` frames after the
        // first output's.
        const std::size_t D = down;
        const std::size_t U = static_cast<std::size_t>(filter_.up());
        const std::size_t nonzero = lane_taps_.size();
        lane_places_.resize(U * nonzero);
        lane_reach_.assign(U, 0);
        for (std::size_t p0 = 0; p0 < U; ++p0) {
            for (std::size_t p = 0; p < U; ++p) {
                const std::size_t shift = (p < p0 ? D : 0) + p * D / U - p0 * D / U;
                const std::size_t r = p * D % U;
                for (std::size_t t = lane_begin_[r]; t < lane_begin_[r + 1]; ++t) {
                    const std::size_t frame = shift + lane_taps_[t];
                    lane_places_[p0 * nonzero + t] = frame % D * phase_length_ + frame / D;
                    lane_reach_[p0] = std::max(lane_reach_[p0], frame / D + 1);
                }
            }
        }
    }
    reset();
}

void ResampleStage::reset() {
    const int left = filter_.left();
    // The frames before the signal's first are silent.
    base_ = -left;
    held_ = static_cast<std::size_t>(left);
    for (int c = 0; c < channels_; ++c) {
        std::fill_n(history_.data() + static_cast<std::size_t>(c) * capacity_, held_, 0.0f);
    }
    frames_in_ = 0;
    next_ = 0;
    stop_ = std::numeric_limits<std::uint64_t>::max();
    position_ = 0;
    fraction_ = 0;
}

std::uint64_t ResampleStage::ready_after(std::uint64_t frames) const {
    // Output k is complete once input frame floor(k down / up) + right() has arrived.
    const std::uint64_t end = frames_in_ + frames;
    const std::uint64_t right = static_cast<std::uint64_t>(filter_.right());
    if (end <= right) {
        return 0;
    }
    return ceil_ratio(static_cast<u128>(end - right) * filter_.up(), filter_.down()) - next_;
}

std::uint64_t ResampleStage::ring_length() const {
    // Instant k reaches an input frame while floor(k down / up) - left() < frames_in.
    if (frames_in_ == 0) {
        return 0;
    }
    return ceil_ratio(static_cast<u128>(frames_in_ + static_cast<std::uint64_t>(filter_.left())) * filter_.up(),
                      filter_.down());
}

void ResampleStage::append(const float* in, std::size_t frames) {
    if (frames == 0) {
        return;  // `in` may be null then
    }
    const std::size_t width = static_cast<std::size_t>(channels_);
    float* const dst = history_.data() + held_;
    if (width == 1) {
        std::memcpy(dst, in, frames * sizeof(float));
    } else if (width == 2) {
        float* const right = dst + capacity_;
        for (std::size_t f = 0; f < frames; ++f) {
            dst[f] = in[2 * f];
            right[f] = in[2 * f + 1];
        }
    } else {
        for (std::size_t c = 0; c < width; ++c) {
            float* const channel = dst + c * capacity_;
            for (std::size_t f = 0; f < frames; ++f) {
                channel[f] = in[f * width + c];
            }
        }
    }
    held_ += frames;
    frames_in_ += frames;
}

void ResampleStage::append_silence(std::size_t frames) {
    for (int c = 0; c < channels_; ++c) {
        std::fill_n(history_.data() + static_cast<std::size_t>(c) * capacity_ + held_, frames, 0.0f);
    }
    held_ += frames;
}

std::size_t ResampleStage::emit(float* out, std::uint64_t limit) {
    static const StepRunner runner = step_runner();
    const ResampleFilter& f = filter_;
    const std::int64_t end = base_ + static_cast<std::int64_t>(held_);
    const std::uint64_t up = f.up();
    const std::int64_t whole_step = static_cast<std::int64_t>(f.down() / up);
    const std::uint64_t fraction_step = f.down() % up;
    const std::size_t width = static_cast<std::size_t>(channels_);
    constexpr std::size_t kBatch = 256;
    ResampleStep steps[kBatch];
    const std::int64_t left = f.left();
    const std::int64_t last = end - f.right();  // the last position whose window the history covers, + 1
    const bool interpolated = f.interpolated();
    if (!interpolated) {
        // Every output frame before `covered` has its window in the history
        // (frame k sits at floor(k down / up) < last); they are computed in
        // one walk, their places stepped as they go.
        const std::uint64_t covered =
            last <= 0 ? 0 : ceil_ratio(static_cast<u128>(last) * up, f.down());
        const std::uint64_t stop = std::min(limit, covered);
        if (stop <= next_) {
            return 0;
        }
        const std::size_t count = static_cast<std::size_t>(stop - next_);
        const std::size_t offset = static_cast<std::size_t>(position_ - left - base_);
        if (!phases_.empty()) {
            // Output next_ + j has row (p0 + j) mod up, p0 = next_ mod up.
            const std::size_t D = static_cast<std::size_t>(f.down());
            const std::size_t U = static_cast<std::size_t>(up);
            const std::size_t p0 = static_cast<std::size_t>(next_ % up);
            const std::uint64_t last_place = static_cast<std::uint64_t>(
                static_cast<u128>(next_ + count - 1) * f.down() / up);
            LaneWalk walk{history_.data(), capacity_, width, offset, D,
                          static_cast<std::size_t>(last_place - static_cast<std::uint64_t>(position_)) +
                              static_cast<std::size_t>(f.taps()),
                          0, phases_.data(), phase_length_, {}, U, out};
            const std::size_t* const places = lane_places_.data() + p0 * lane_taps_.size();
            std::size_t most = 0;
            for (std::size_t p = 0; p < U; ++p) {
                const std::size_t first = (p + U - p0) % U;
                const std::size_t r = p * D % U;
                const std::size_t begin = lane_begin_[r];
                const std::size_t n = count > first ? (count - first + U - 1) / U : 0;
                walk.rows[p] = LaneRow{lane_coefficients_.data() + begin, places + begin,
                                       lane_begin_[r + 1] - begin, first, n};
                most = std::max(most, n);
            }
            walk.fill = (most + 15) / 16 * 16 + lane_reach_[p0];
            runner.lanes(walk);
        } else {
            runner.walk(StepWalk{history_.data(), capacity_, width, f.taps(), f.row(0), f.identities(),
                                 offset, fraction_, up,
                                 static_cast<std::size_t>(whole_step), fraction_step, count, out});
        }
        next_ = stop;
        const u128 place = static_cast<u128>(next_) * f.down();
        position_ = static_cast<std::int64_t>(place / up);
        fraction_ = static_cast<std::uint64_t>(place % up);
        return count;
    }
    // The running place in locals while the batch is built.
    std::int64_t position = position_;
    std::uint64_t fraction = fraction_;
    std::uint64_t next = next_;
    std::size_t written = 0;
    for (;;) {
        // The places of the next outputs whose window the history covers ...
        std::size_t count = 0;
        while (count < kBatch && next < limit && position < last) {
            ResampleStep& step = steps[count++];
            step.offset = static_cast<std::size_t>(position - left - base_);
            step.identity = -1;
            if (!interpolated) {
                step.row0 = f.row(fraction);
                step.row1 = step.row0;
                step.a = 0.0f;
                step.identity = f.identity(fraction);
            } else {
                // Position r / up between rows p / P and (p + 1) / P.
                const std::uint64_t scaled = fraction * f.phases();
                const std::uint64_t p = scaled / up;
                step.row0 = f.row(p);
                step.row1 = f.row(p + 1);
                step.a = static_cast<float>(static_cast<double>(scaled % up) / static_cast<double>(up));
            }
            position += whole_step;
            fraction += fraction_step;
            if (fraction >= up) {
                fraction -= up;
                ++position;
            }
            ++next;
        }
        position_ = position;
        fraction_ = fraction;
        next_ = next;
        if (count == 0) {
            return written;
        }
        // ... then their samples.
        runner.steps(StepBatch{steps, count, history_.data(), capacity_, width, f.taps(), interpolated,
                         out + written * width});
        written += count;
    }
}

void ResampleStage::compact() {
    // Frames before the next output's window are no longer needed.
    const std::int64_t first = position_ - filter_.left();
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

std::size_t ResampleStage::process(const float* in, std::size_t frames, float* out) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    std::size_t written = 0;
    do {
        const std::size_t take = std::min(frames, capacity_ - held_);
        append(in, take);
        in += take * width;
        frames -= take;
        written += emit(out + written * width, stop_);
        compact();
        if (next_ >= stop_) {
            // No more output wanted (a stream being flushed): the rest of the
            // input is not needed.
            frames_in_ += frames;
            break;
        }
    } while (frames > 0);
    return written;
}

std::size_t ResampleStage::flush(float* out, std::uint64_t total) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    std::size_t written = 0;
    while (next_ < total) {
        append_silence(capacity_ - held_);
        written += emit(out + written * width, total);
        compact();
    }
    reset();
    return written;
}

namespace {

// Frames a stage takes at a time when its output feeds another stage (bounds
// the buffer between them).
constexpr std::size_t kPiece = 4096;

// Extra attenuation of the half-band stages (dB): what several stages let
// through adds up, and short filters cost little.
constexpr double kHalfBandMargin = 20.0;

}  // namespace

Resampler::Resampler(std::int64_t source_rate, std::int64_t target_rate, int channels,
                     ResampleQuality quality)
    : source_rate_(source_rate), target_rate_(target_rate), channels_(channels), quality_(quality) {
    if (channels < 1) {
        throw std::invalid_argument("a resampler needs at least one channel.");
    }
    if (source_rate < 1 || target_rate < 1 || source_rate > kMaxResampleRate || target_rate > kMaxResampleRate) {
        throw std::invalid_argument("sample rates must be between 1 and 2^31 Hz, got " +
                                    std::to_string(source_rate) + " and " + std::to_string(target_rate) + ".");
    }
    if (source_rate > kMaxResampleRatio * target_rate || target_rate > kMaxResampleRatio * source_rate) {
        throw std::invalid_argument("the rates " + std::to_string(source_rate) + " and " +
                                    std::to_string(target_rate) + " Hz are more than 256 times apart.");
    }
    const ResampleQualityInfo& info = resample_quality_info(quality);
    // Down by 2.5 times or more: halve the rate first, as often as that
    // holds. Each half-band stage keeps [0, target / 2] flat and rejects what
    // would fold into it, (rate - target) / 2 and up.
    std::int64_t down_scale = 1;  // the sharp stage starts at source_rate / down_scale
    while (source_rate <= kMaxResampleRate / 5 && 2 * source_rate >= 5 * target_rate * down_scale) {
        const double edge = 0.5 * static_cast<double>(target_rate * down_scale) / static_cast<double>(source_rate);
        stages_.push_back(std::make_unique<ResampleStage>(
            2, 1, ResampleBand{edge, 0.5 - edge, info.attenuation_db + kHalfBandMargin, info.interpolated_phases, true},
            channels));
        down_scale *= 2;
    }
    // Up by 2.125 times or more: the sharp stage stops at half the rate and
    // half-band stages double it, as often as that holds. Each passes the
    // source's band [0, source / 2] and rejects its images, from its output
    // rate - source / 2 on; its even phase copies input frames.
    std::int64_t up_scale = 1;  // the sharp stage ends at target_rate / up_scale
    while (target_rate <= kMaxResampleRate / 17 && 8 * target_rate >= 17 * source_rate * up_scale) {
        up_scale *= 2;
    }
    // The sharp stage, from source_rate / down_scale to target_rate / up_scale.
    sharp_ = stages_.size();
    stages_.push_back(std::make_unique<ResampleStage>(
        source_rate * up_scale, target_rate * down_scale,
        resample_band(source_rate * up_scale, target_rate * down_scale, quality), channels));
    for (std::int64_t scale = up_scale; scale > 1; scale /= 2) {
        // This stage goes from target_rate / scale to twice that.
        const double pass = 0.5 * static_cast<double>(source_rate * scale) / static_cast<double>(target_rate);
        stages_.push_back(std::make_unique<ResampleStage>(
            1, 2, ResampleBand{pass, 1.0 - pass, info.attenuation_db + kHalfBandMargin, info.interpolated_phases, true},
            channels));
    }
    // Between two stages: what the first makes of kPiece frames.
    for (std::size_t i = 0; i + 1 < stages_.size(); ++i) {
        const ResampleFilter& f = stages_[i]->filter();
        const std::size_t frames = static_cast<std::size_t>(kPiece * f.up() / f.down() + 2);
        between_.emplace_back(checked_state_bytes(frames, sizeof(float) * static_cast<std::size_t>(channels)) /
                              sizeof(float));
    }
}

void Resampler::reset() {
    for (auto& stage : stages_) {
        stage->reset();
    }
}

std::uint64_t Resampler::ready_after(std::uint64_t frames) const {
    for (const auto& stage : stages_) {
        frames = stage->ready_after(frames);
    }
    return frames;
}

std::uint64_t Resampler::pending() const {
    return resampled_length(frames_in(), source_rate_, target_rate_) - frames_out();
}

std::size_t Resampler::run(std::size_t first, const float* in, std::size_t frames, float* out) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    if (first + 1 == stages_.size()) {
        return stages_[first]->process(in, frames, out);
    }
    std::size_t written = 0;
    float* const between = between_[first].data();
    do {
        const std::size_t take = std::min(frames, kPiece);
        const std::size_t made = stages_[first]->process(in, take, between);
        written += run(first + 1, between, made, out + written * width);
        in += take * width;
        frames -= take;
    } while (frames > 0);
    return written;
}

std::size_t Resampler::process(const float* in, std::size_t frames, float* out) {
    return run(0, in, frames, out);
}

std::size_t Resampler::flush(float* out) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    const std::uint64_t total = resampled_length(frames_in(), source_rate_, target_rate_);
    std::size_t written = 0;
    // Each earlier stage rings out into the stages after it (the last giving
    // nothing beyond the input's duration) ...
    stages_.back()->stop_at(total);
    for (std::size_t i = 0; i + 1 < stages_.size(); ++i) {
        ResampleStage& stage = *stages_[i];
        StateVector<float> tail(checked_state_bytes(static_cast<std::size_t>(stage.pending(stage.ring_length())),
                                                    sizeof(float) * width) / sizeof(float));
        const std::size_t made = stage.flush(tail.data(), stage.ring_length());
        written += run(i + 1, tail.data(), made, out + written * width);
    }
    // ... and the last gives the output instants within the input's duration.
    written += stages_.back()->flush(out + written * width, total);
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
