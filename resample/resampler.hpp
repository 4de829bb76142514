#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "effects/state.hpp"
#include "resample/filter.hpp"

namespace ondra {

// Output frames of a signal of `frames` input frames: ceil(frames * target /
// source), the output instants k / target that fall within the input's
// duration frames / source.
std::uint64_t resampled_length(std::uint64_t frames, std::int64_t source_rate,
                               std::int64_t target_rate);

// One polyphase stage: a ResampleFilter run over a stream of interleaved
// frames. Output frame k sits at input position k * down / up; it is computed
// once the input covers its filter window, from the frames held (the signal
// is silent before its first frame and after its last).
class ResampleStage {
public:
    ResampleStage(std::int64_t source_rate, std::int64_t target_rate, const ResampleBand& band,
                  int channels);
    ResampleStage(const ResampleStage&) = delete;
    ResampleStage& operator=(const ResampleStage&) = delete;

    // Output frames that process() gives for the next `frames` input frames.
    std::uint64_t ready_after(std::uint64_t frames) const;
    // Output frames up to (not including) frame `total` that flush() gives.
    std::uint64_t pending(std::uint64_t total) const { return total > next_ ? total - next_ : 0; }
    // Output frames of the input so far with its ring-out: every instant
    // whose window reaches an input frame.
    std::uint64_t ring_length() const;

    std::size_t process(const float* in, std::size_t frames, float* out);
    // From now on (until reset) gives no output frame from frame `total` on.
    void stop_at(std::uint64_t total) { stop_ = total; }
    // Writes the output frames before frame `total` (the input taken as
    // silent after its end) and starts over.
    std::size_t flush(float* out, std::uint64_t total);
    void reset();

    const ResampleFilter& filter() const { return filter_; }
    std::uint64_t frames_in() const { return frames_in_; }
    std::uint64_t frames_out() const { return next_; }

private:
    void append(const float* in, std::size_t frames);
    void append_silence(std::size_t frames);
    std::size_t emit(float* out, std::uint64_t limit);
    void compact();

    ResampleFilter filter_;
    int channels_;
    std::size_t capacity_;          // frames per channel in history_
    StateVector<float> history_;    // planar: channel c at c * capacity_
    std::int64_t base_ = 0;         // input frame index of history_[c * capacity_]
    std::size_t held_ = 0;          // frames held per channel
    std::uint64_t frames_in_ = 0;
    std::uint64_t next_ = 0;        // index of the next output frame
    std::int64_t position_ = 0;     // its input frame i ...
    std::uint64_t fraction_ = 0;    // ... and fraction r / up
    std::uint64_t stop_ = 0;        // no output frame from this one on
    // An exact table of few rows, run with output frames in vector lanes
    // (LaneWalk in resampler.cpp): each row's nonzero taps (row r's from
    // lane_begin_[r]), the places a call starting at row p0 reads them from
    // (from lane_places_[p0 * lane_taps_.size()]) and how far they reach,
    // the phase scratch.
    StateVector<float> lane_coefficients_;
    StateVector<std::size_t> lane_taps_;
    StateVector<std::size_t> lane_begin_;
    StateVector<std::size_t> lane_places_;
    StateVector<std::size_t> lane_reach_;
    std::size_t phase_length_ = 0;
    StateVector<float> phases_;
};

// A sample-rate converter for interleaved float32 audio that takes the signal
// in chunks of any length.
//
// Output frame k is the band-limited signal at time k / target_rate (the
// filters are linear-phase and centred on their instants: no delay); the
// signal is silent before its first frame and after its last. process()
// returns the output frames whose filter window the input so far covers,
// flush() the rest (resampled_length of all the input in all); any chunking
// gives the same bits as one call with the whole signal, since every output
// frame is the same computation over the same input frames. Memory is bounded
// by the filters: each stage keeps one filter length and one step of frames
// per channel.
//
// A conversion down by 2.5 times or more first halves the rate (as often as
// that holds) with a half-band stage whose passband reaches the target's
// Nyquist and whose stopband starts where aliases would land below it; the
// last stage makes the sharp cut at the lower Nyquist. A long sharp filter
// then runs at the lowest rate.
//
// The arithmetic is float32, the same for every channel, every chunking and
// every processor (see resampler.cpp): a channel's bits do not depend on the
// other channels.
class Resampler {
public:
    // source_rate and target_rate in Hz (1 ... 2^31, at most 256 times apart),
    // channels >= 1. Raises std::invalid_argument for bad arguments and
    // std::bad_alloc where the state does not fit in memory.
    Resampler(std::int64_t source_rate, std::int64_t target_rate, int channels,
              ResampleQuality quality);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Output frames that process() gives for the next `frames` input frames.
    std::uint64_t ready_after(std::uint64_t frames) const;
    // Output frames that flush() gives now.
    std::uint64_t pending() const;

    // Takes `frames` interleaved input frames and writes the output frames
    // they complete (ready_after(frames) of them, interleaved) to `out`.
    std::size_t process(const float* in, std::size_t frames, float* out);
    // Writes the remaining output frames (pending() of them) to `out`, the
    // input taken as silent after its last frame, and starts over as new.
    std::size_t flush(float* out);
    // Back to the state of a new resampler.
    void reset();

    std::int64_t source_rate() const { return source_rate_; }
    std::int64_t target_rate() const { return target_rate_; }
    int channels() const { return channels_; }
    ResampleQuality quality() const { return quality_; }
    // The sharp stage's filter, and the number of stages.
    const ResampleFilter& filter() const { return stages_[sharp_]->filter(); }
    std::size_t stages() const { return stages_.size(); }
    // Input frames taken and output frames given since the start.
    std::uint64_t frames_in() const { return stages_.front()->frames_in(); }
    std::uint64_t frames_out() const { return stages_.back()->frames_out(); }

private:
    // Runs frames through stages first ... last; the last writes to out.
    std::size_t run(std::size_t first, const float* in, std::size_t frames, float* out);

    std::int64_t source_rate_;
    std::int64_t target_rate_;
    int channels_;
    ResampleQuality quality_;
    StateVector<std::unique_ptr<ResampleStage>> stages_;
    std::size_t sharp_ = 0;  // the stage that cuts at the lower Nyquist
    StateVector<StateVector<float>> between_;  // output of stage i, input of stage i + 1
};

// The whole signal at once: `frames` interleaved frames of `channels` in,
// resampled_length(frames, ...) frames out (what a Resampler gives for the
// signal followed by flush()). For callers in C++ (bringing an impulse
// response to a chain's rate, for example).
StateVector<float> resample_signal(const float* in, std::size_t frames, int channels,
                                   std::int64_t source_rate, std::int64_t target_rate,
                                   ResampleQuality quality);

}  // namespace ondra
