#include "effects/space/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "effects/blocks/fdn.hpp"
#include "effects/blocks/floors.hpp"
#include "effects/blocks/shuffles.hpp"
#include "effects/blocks/units.hpp"
#include "effects/parallel.hpp"
#include "effects/state.hpp"

namespace ondra {

namespace {

// Frames per inner block at most: the block's buffers stay in the first-level cache.
constexpr std::size_t kMaxBlock = 128;

// The reference frequencies of the decay times, 1 kHz and 8 kHz (at low
// sample rates an eighth and 0.4 of the rate), and the corner of the
// absorption shelves, an octave below the upper one: there the octave band
// around 1 kHz stays within a few per cent of its decay time, and the one
// around 8 kHz close to its own.
double mid_frequency(double sample_rate) { return std::min(1000.0, sample_rate / 8.0); }
double high_frequency(double sample_rate) { return std::min(8000.0, 0.4 * sample_rate); }
double corner_frequency(double sample_rate) { return high_frequency(sample_rate) / 2.0; }

// How deep a shelf may be, the high plateau's share of the low one: -30 dB
// with two octaves from the middle reference to the corner, less where they
// are closer (low sample rates), since a deep shelf's transition reaches down
// into the middle octave and would change its decay time.
double deepest_shelf(double sample_rate) {
    const double octaves = std::log2(corner_frequency(sample_rate) / mid_frequency(sample_rate));
    return std::pow(10.0, -30.0 / 20.0 * std::min(1.0, octaves / 2.0) * std::min(1.0, octaves / 2.0));
}

// Line lengths at size 1, ms: eight spaced evenly in log from 23 to 67 ms
// (a medium room's spread of path lengths between reflections).
double line_ms(int i) { return 23.0 * std::pow(67.0 / 23.0, static_cast<double>(i) / 7.0); }

// The allpass diffusers, ms at size 1.
constexpr double kDiffuserMs[ReverbEffect::kDiffusers] = {4.77, 3.59, 12.73, 9.30};

// Early reflections per output: ms after the pre-delay at size 1, and signs;
// their gains fall by 0.85 per tap and are scaled to unit energy.
constexpr double kEarlyMs[2][ReverbEffect::kTaps] = {{4.3, 8.9, 13.1, 19.7, 25.3, 31.1, 38.3, 45.7},
                                                     {5.1, 10.3, 14.9, 21.1, 27.7, 33.5, 40.9, 48.1}};
constexpr float kEarlySigns[2][ReverbEffect::kTaps] = {{1, -1, 1, 1, -1, 1, -1, -1},
                                                       {1, 1, -1, 1, -1, -1, 1, -1}};

// Sign patterns of the input and the two outputs over the lines: mutually
// orthogonal, and none a row of the mixing matrix (each spreads over at
// least half the lines in one pass through it).
constexpr float kInjectSigns[ReverbEffect::kLines] = {1, 1, 1, -1, 1, 1, -1, 1};
constexpr float kTapSigns[2][ReverbEffect::kLines] = {{1, 1, 1, 1, 1, -1, 1, -1},
                                                      {1, 1, -1, 1, -1, 1, 1, 1}};

// Limits of the keys; NaN counts as the lower limit, so every setting is finite.
float limit(float v, float lo, float hi) { return std::min(floor_replacing_nan(v, lo), hi); }

bool is_prime(std::size_t n) {
    if (n < 2) {
        return false;
    }
    for (std::size_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// ms at the sample rate in whole frames (half away from zero), at least `least`.
std::size_t frames_of(double ms, double sample_rate, std::size_t least) {
    const double frames = std::round(ms * sample_rate / 1000.0);
    if (!(frames < 1e15)) {
        throw std::length_error("reverb: the delay lines are too long for this sample rate.");
    }
    return std::max(least, static_cast<std::size_t>(frames));
}

std::size_t round_up4(std::size_t n) { return (n + 3) / 4 * 4; }

// The cut filter of `kind` at `hz` (clamped to 5 Hz .. 0.499 x the rate), or
// none for 0 (and NaN).
bool design_cut(FilterKind kind, float hz, float sample_rate, BiquadCoefficients& c) {
    if (!(hz > 0.0f)) {
        c = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        return false;
    }
    c = design_biquad(kind, clamp_filter_frequency(hz, sample_rate), kButterworthQ, 0.0f, 1.0f,
                      sample_rate);
    return true;
}

// One step of a cut filter (transposed direct form II); the output is
// flushed, which takes the memories to 0 once the input has stopped.
template <class V>
inline V cut_step(const BiquadCoefficients& c, V x, V& s1, V& s2) {
    const V y = flush_tiny(c.b0 * x + s1);
    s1 = (c.b1 * x - c.a1 * y) + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

}  // namespace

// One network, for a lone channel (G = 1) or a pair (G = 2), with its state.
struct ReverbEffect::Unit {
    Unit(int first_channel, int channel_count, const std::vector<std::size_t>& lines,
         const std::vector<std::size_t>& diffuser_lines, std::size_t history, std::size_t block)
        : first(first_channel),
          count(channel_count),
          network(lines),
          diffusers(diffuser_lines),
          input(history, block),
          state(kStateFloats, 0.0f),
          scratch(kScratchRows * round_up4(block), 0.0f) {}

    // The absorption shelves' memories (s1 and s2 of 8 lines), then the cut
    // filters' (highpass s1, s2, lowpass s1, s2), four lanes each.
    static constexpr std::size_t kStateFloats = 2 * kLines + 16;
    // Block buffers: the feed, two outputs, the lines frame by frame, and one spare.
    static constexpr std::size_t kScratchRows = 1 + 2 + kLines + 1;

    int first;  // the first channel
    int count;  // 1 or 2
    DelayLines network;
    DelayLines diffusers;
    HistoryLine input;  // the (mid of the) input, for the pre-delay and the early reflections
    std::uint64_t frames_done = 0;  // frames of the signal processed
    StateBuffer<float> state;
    StateBuffer<float> scratch;
};

ReverbEffect::ReverbEffect(const ReverbParams& params, int sample_rate, int channels) {
    const double rate = static_cast<double>(sample_rate);
    const double decay = limit(params.decay_s, 0.1f, 20.0f);
    const double damping = limit(params.damping, 0.0f, 0.9f);
    const double size = limit(params.size, 0.25f, 2.0f);
    const float diffusion = limit(params.diffusion, 0.0f, 1.0f);
    const float predelay_ms = limit(params.predelay_ms, 0.0f, 500.0f);
    const float early = limit(params.early, 0.0f, 1.0f);
    const float width = limit(params.width, 0.0f, 1.0f);
    const float mix = limit(params.mix, 0.0f, 1.0f);

    // Line lengths: distinct primes (no two lines share a period), ascending.
    std::size_t previous = 0;
    for (int i = 0; i < kLines; ++i) {
        std::size_t m = std::max(frames_of(line_ms(i) * size, rate, 1), previous + 1);
        while (!is_prime(m)) {
            ++m;
        }
        line_lengths_.push_back(m);
        previous = m;
    }

    // Absorption: the decay times at the two reference frequencies; the loss
    // per pass at the middle one sets the output level.
    const double w_mid = 2.0 * 3.14159265358979323846 * mid_frequency(rate) / rate;
    const double matrix_scale = 1.0 / std::sqrt(static_cast<double>(kLines));
    double loss = 0.0;           // sum of 1 - g_mid^2 over the lines
    double kept = 0.0;           // sum of g_mid^2
    double longest_decay = 0.0;  // s, the slowest line at DC
    for (int i = 0; i < kLines; ++i) {
        const double m = static_cast<double>(line_lengths_[static_cast<std::size_t>(i)]);
        const Absorption f = design_absorption(m, rate, decay, mid_frequency(rate), (1.0 - damping) * decay,
                                               high_frequency(rate), corner_frequency(rate),
                                               deepest_shelf(rate));
        const std::size_t k = static_cast<std::size_t>(i / 4);
        absorb_b0_[k][i % 4] = static_cast<float>(f.b0 * matrix_scale);
        absorb_b1_[k][i % 4] = static_cast<float>(f.b1 * matrix_scale);
        absorb_b2_[k][i % 4] = static_cast<float>(f.b2 * matrix_scale);
        absorb_a1_[k][i % 4] = static_cast<float>(f.a1);
        absorb_a2_[k][i % 4] = static_cast<float>(f.a2);
        const double g_mid = f.gain_at(w_mid);
        loss += 1.0 - g_mid * g_mid;
        kept += g_mid * g_mid;
        longest_decay = std::max(longest_decay, -3.0 * m / (rate * std::log10(f.dc_gain())));
    }

    // The input spreads over all lines with unit gain; the outputs, which read
    // the lines after their shelves (gain g_mid at 1 kHz), are scaled so that
    // the loss per pass balances the input: the wet signal then has about the
    // input's energy whatever the decay time and size. (1 / sqrt(8) is folded
    // into the shelves, hence the factor sqrt(8) on the taps.) At absurd
    // settings (a decay far shorter than one pass) the lines keep nothing
    // and the factor is held to a finite 1e6.
    const double tap = std::min(std::sqrt(static_cast<double>(kLines) * loss / kept), 1e6);
    for (int i = 0; i < kLines; ++i) {
        inject_[static_cast<std::size_t>(i)] = splat(static_cast<float>(kInjectSigns[i] * matrix_scale));
        for (std::size_t g = 0; g < 2; ++g) {
            tap_out_[g][static_cast<std::size_t>(i)] = splat(static_cast<float>(kTapSigns[g][i] * tap));
        }
    }

    // Diffusers, early reflections and pre-delay.
    // The diffusers grow with the size up to size 1, and their own decay
    // (their longest allpass, g per pass) is held to a third of the
    // reverb's shortest (at 8 kHz), which it would otherwise lengthen.
    for (double ms : kDiffuserMs) {
        diffuser_lengths_.push_back(frames_of(ms * std::min(size, 1.0), rate, 1));
    }
    const double longest_diffuser =
        static_cast<double>(*std::max_element(diffuser_lengths_.begin(), diffuser_lengths_.end()));
    diffuser_gain_ = static_cast<float>(
        std::min(0.7 * static_cast<double>(diffusion), decay_gain(longest_diffuser, rate, (1.0 - damping) * decay / 3.0)));
    double early_energy = 0.0;
    for (int k = 0; k < kTaps; ++k) {
        early_energy += std::pow(0.85, 2.0 * k);
    }
    std::size_t latest_early = 0;
    for (std::size_t g = 0; g < 2; ++g) {
        for (std::size_t k = 0; k < kTaps; ++k) {
            early_delays_[g][k] = frames_of(kEarlyMs[g][k] * size, rate, 1);
            early_gains_[g][k] = static_cast<float>(kEarlySigns[g][k] * std::pow(0.85, static_cast<double>(k)) /
                                                    std::sqrt(early_energy) * early);
            latest_early = std::max(latest_early, early_delays_[g][k]);
        }
    }
    predelay_ = frames_of(predelay_ms, rate, 0);

    // The cuts: second-order Butterworth sections on the wet signal.
    const float fs = static_cast<float>(sample_rate);
    low_cut_on_ = design_cut(FilterKind::highpass, params.low_cut_hz, fs, low_cut_);
    high_cut_on_ = design_cut(FilterKind::lowpass, params.high_cut_hz, fs, high_cut_);

    dry_ = 1.0f - mix;
    wet_ = mix;
    // A pair's tails: rotated towards each other as the width falls, keeping
    // their power; at width 0 both are (a + b) / sqrt 2.
    const double angle = (1.0 - static_cast<double>(width)) * 0.78539816339744830962;
    width_same_ = static_cast<float>(std::cos(angle));
    width_cross_ = static_cast<float>(std::sin(angle));

    // Inner blocks no longer than the shortest line of the network and of the
    // diffusers, so that no block reads what it writes.
    block_ = std::min({kMaxBlock, line_lengths_.front(),
                       *std::min_element(diffuser_lengths_.begin(), diffuser_lengths_.end())});

    // Ring-out: until the slowest line has fallen by 96 dB, after the input's
    // way through the pre-delay, the diffusers and the longest line.
    std::size_t path = predelay_ + latest_early + line_lengths_.back();
    std::size_t diffused = predelay_ + line_lengths_.back();
    for (std::size_t m : diffuser_lengths_) {
        diffused += m;
    }
    path = std::max(path, diffused);
    ring_frames_ = mix > 0.0f ? static_cast<std::uint64_t>(std::ceil(longest_decay * 1.6 * rate)) + path : 0;

    // Channels 0 and 1, 2 and 3, ... share a network; a last odd one has its own.
    for (int first = 0; first < channels; first += 2) {
        units_.push_back(std::make_unique<Unit>(first, std::min(2, channels - first), line_lengths_,
                                                diffuser_lengths_, predelay_ + latest_early, block_));
    }
}

ReverbEffect::~ReverbEffect() = default;

template <int G>
void ReverbEffect::run_unit(Unit& unit, float* data, std::size_t frames, std::size_t stride) const {
    using V = group_t<G>;
    const std::size_t r = round_up4(block_);
    float* const scratch = unit.scratch.data();
    float* const feed = scratch;
    float* const wet[2] = {scratch + r, scratch + 2 * r};
    float* const rows = scratch + 3 * r;  // the lines frame by frame (8 floats a frame)
    float* const spare = rows + kLines * r;

    float* const state = unit.state.data();
    f32x4 s1[2], s2[2];  // the absorption shelves' memories
    for (std::size_t k = 0; k < 2; ++k) {
        s1[k] = load_lanes<4>(state + 4 * k);
        s2[k] = load_lanes<4>(state + kLines + 4 * k);
    }
    float* const cuts = state + 2 * kLines;
    V hs1 = load_group<G>(cuts), hs2 = load_group<G>(cuts + 4);
    V ls1 = load_group<G>(cuts + 8), ls2 = load_group<G>(cuts + 12);
    const float ap = diffuser_gain_;

    std::size_t f0 = 0;
    while (f0 < frames) {
        // A block ends where any line's storage does, so that every line's
        // frames of the block are contiguous, and at every kMaxBlock-th frame
        // of the signal; the lines are all at least as long as block_, so no
        // block reads what it writes.
        std::size_t n = std::min({block_, frames - f0, kMaxBlock - unit.frames_done % kMaxBlock});
        for (std::size_t i = 0; i < kLines; ++i) {
            n = std::min(n, unit.network.run(i));
        }
        for (std::size_t d = 0; d < kDiffusers; ++d) {
            n = std::min(n, unit.diffusers.run(d));
        }
        float* const x = data + f0 * stride + static_cast<std::size_t>(unit.first);

        // The input (a pair's mid) into the history line; from it the early
        // reflections of each output and, after the pre-delay, the feed.
        for (std::size_t s = 0; s < n; ++s) {
            const float* const frame = x + s * stride;
            spare[s] = G == 1 ? frame[0] : (frame[0] + frame[G - 1]) * 0.5f;
        }
        unit.input.append(spare, n);
        const float* const delayed = unit.input.tap(predelay_, n);
        std::copy(delayed, delayed + n, feed);
        for (std::size_t g = 0; g < static_cast<std::size_t>(G); ++g) {
            const float* taps[kTaps];
            for (std::size_t k = 0; k < kTaps; ++k) {
                taps[k] = unit.input.tap(predelay_ + early_delays_[g][k], n);
            }
            // Four frames at a time; the history line's mirror covers the
            // reads past the block's end, whose sums are not used.
            const std::array<float, kTaps>& gains = early_gains_[g];
            for (std::size_t s = 0; s < n; s += 4) {
                f32x4 acc = splat(0.0f);
                for (std::size_t k = 0; k < kTaps; ++k) {
                    acc = acc + gains[k] * load_lanes<4>(taps[k] + s);
                }
                store_lanes<4>(wet[g] + s, acc);
            }
        }

        // The diffusers, in place: allpasses w = x + g d, y = d - g w, four
        // frames at a time (the block's last, partial four one by one).
        for (std::size_t d = 0; d < kDiffusers; ++d) {
            float* const line = unit.diffusers.at(d);
            std::size_t s = 0;
            for (; s + 4 <= n; s += 4) {
                const f32x4 delayed_w = load_lanes<4>(line + s);
                const f32x4 w = flush_tiny(load_lanes<4>(feed + s) + ap * delayed_w);
                store_lanes<4>(feed + s, delayed_w - ap * w);
                store_lanes<4>(line + s, w);
            }
            for (; s < n; ++s) {
                const float delayed_w = line[s];
                const float w = flush_tiny(feed[s] + ap * delayed_w);
                feed[s] = delayed_w - ap * w;
                line[s] = w;
            }
            unit.diffusers.advance(d, n);
        }

        // The network. The lines' outputs go frame by frame through the
        // absorption shelves (the one recursion here); the rest runs four
        // frames at a time, line by line: the tails, the matrix and the input
        // back into the lines.
        float* lines[kLines];
        for (std::size_t i = 0; i < kLines; ++i) {
            lines[i] = unit.network.at(i);
        }
        for (std::size_t s = 0; s < n; s += 4) {
            for (std::size_t i = 0; i < kLines; i += 4) {
                f32x4 a = load_lanes<4>(lines[i] + s), b = load_lanes<4>(lines[i + 1] + s);
                f32x4 c = load_lanes<4>(lines[i + 2] + s), d = load_lanes<4>(lines[i + 3] + s);
                transpose4(a, b, c, d);
                store_lanes<4>(rows + s * kLines + i, a);
                store_lanes<4>(rows + (s + 1) * kLines + i, b);
                store_lanes<4>(rows + (s + 2) * kLines + i, c);
                store_lanes<4>(rows + (s + 3) * kLines + i, d);
            }
        }
        for (std::size_t s = 0; s < n; ++s) {
            float* const row = rows + s * kLines;
            for (std::size_t k = 0; k < 2; ++k) {
                const f32x4 v = load_lanes<4>(row + 4 * k);
                const f32x4 h = absorb_b0_[k] * v + s1[k];
                s1[k] = (absorb_b1_[k] * v + s2[k]) - absorb_a1_[k] * h;
                s2[k] = absorb_b2_[k] * v - absorb_a2_[k] * h;
                store_lanes<4>(row + 4 * k, h);
            }
        }
        for (std::size_t s = 0; s < n; s += 4) {
            f32x4 h[kLines];
            for (std::size_t i = 0; i < kLines; i += 4) {
                h[i] = load_lanes<4>(rows + s * kLines + i);
                h[i + 1] = load_lanes<4>(rows + (s + 1) * kLines + i);
                h[i + 2] = load_lanes<4>(rows + (s + 2) * kLines + i);
                h[i + 3] = load_lanes<4>(rows + (s + 3) * kLines + i);
                transpose4(h[i], h[i + 1], h[i + 2], h[i + 3]);
            }
            // The tails read the lines after their shelves, so that every
            // reflection, the first included, has passed a wall.
            for (std::size_t g = 0; g < static_cast<std::size_t>(G); ++g) {
                f32x4 tail = h[0] * tap_out_[g][0];
                for (std::size_t i = 1; i < kLines; ++i) {
                    tail = tail + h[i] * tap_out_[g][i];
                }
                store_lanes<4>(wet[g] + s, load_lanes<4>(wet[g] + s) + flush_tiny(tail));
            }
            hadamard8(h);
            const f32x4 in = load_lanes<4>(feed + s);
            const std::size_t count = std::min<std::size_t>(4, n - s);
            for (std::size_t i = 0; i < kLines; ++i) {
                const f32x4 u = flush_tiny(h[i] + inject_[i] * in);
                if (count == 4) {
                    store_lanes<4>(lines[i] + s, u);
                } else {
                    for (std::size_t l = 0; l < count; ++l) {  // the block's last, partial four
                        lines[i][s + l] = u[static_cast<int>(l)];
                    }
                }
            }
        }
        for (std::size_t i = 0; i < kLines; ++i) {
            unit.network.advance(i, n);
        }
        // Every kMaxBlock frames of the signal, the shelves' memories are
        // flushed (see flush_tiny): without input they would otherwise circle
        // for ever among the subnormal numbers. The frames are counted from
        // the signal's start, so the flushes fall on the same frames however
        // the signal is divided into calls.
        unit.frames_done += n;
        if (unit.frames_done % kMaxBlock == 0) {
            for (std::size_t k = 0; k < 2; ++k) {
                s1[k] = flush_tiny(s1[k]);
                s2[k] = flush_tiny(s2[k]);
            }
        }

        // The cuts, width and the dry/wet mix, a pair's outputs in vector lanes.
        for (std::size_t s = 0; s < n; ++s) {
            float* const out = x + s * stride;
            V w;
            if constexpr (G == 1) {
                w = wet[0][s];
            } else {
                const float a = wet[0][s], b = wet[1][s];
                w = f32x4{width_same_ * a + width_cross_ * b, width_same_ * b + width_cross_ * a, 0.0f, 0.0f};
            }
            if (low_cut_on_) {
                w = cut_step(low_cut_, w, hs1, hs2);
            }
            if (high_cut_on_) {
                w = cut_step(high_cut_, w, ls1, ls2);
            }
            store_group<G>(out, dry_ * load_group<G>(out) + wet_ * w);
        }
        f0 += n;
    }

    for (std::size_t k = 0; k < 2; ++k) {
        store_lanes<4>(state + 4 * k, s1[k]);
        store_lanes<4>(state + kLines + 4 * k, s2[k]);
    }
    store_group<G>(cuts, hs1);
    store_group<G>(cuts + 4, hs2);
    store_group<G>(cuts + 8, ls1);
    store_group<G>(cuts + 12, ls2);
}

void ReverbEffect::process(float* data, std::size_t frames, int channels, std::size_t,
                           unsigned workers) {
    if (frames == 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(channels);
    const int units = static_cast<int>(units_.size());
    parallel_for_channels(units, workers, [&](int begin, int end) {
        for (int u = begin; u < end; ++u) {
            Unit& unit = *units_[static_cast<std::size_t>(u)];
            if (unit.count == 2) {
                run_unit<2>(unit, data, frames, stride);
            } else {
                run_unit<1>(unit, data, frames, stride);
            }
        }
    });
}

bool ReverbEffect::take_state(Effect& previous) {
    ReverbEffect* const other = dynamic_cast<ReverbEffect*>(&previous);
    if (other == nullptr || other->units_.size() != units_.size()) {
        return false;
    }
    for (std::size_t u = 0; u < units_.size(); ++u) {
        Unit& mine = *units_[u];
        const Unit& old = *other->units_[u];
        mine.network.take_state(old.network);
        mine.diffusers.take_state(old.diffusers);
        mine.input.take_state(old.input);
        std::copy(old.state.data(), old.state.data() + Unit::kStateFloats, mine.state.data());
        mine.frames_done = old.frames_done;
    }
    return true;
}

}  // namespace ondra
