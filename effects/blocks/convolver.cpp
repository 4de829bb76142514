#include "effects/blocks/convolver.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "effects/simd.hpp"

namespace ondra {

namespace {

// Bins of the summed spectrum computed together: their sums stay in the
// first-level cache while every partition's spectrum streams past.
constexpr std::size_t kTile = 256;

// a * b for counts that size effect state; an overflowing product raises
// std::length_error (Python ValueError).
std::size_t times(std::size_t a, std::size_t b) {
    if (b != 0 && a > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float) / b) {
        throw std::length_error("The convolver's state is too large for any array.");
    }
    return a * b;
}

}  // namespace

PartitionedResponse::PartitionedResponse(const RealFft& fft, const float* ir, std::size_t frames,
                                         std::size_t stride, std::size_t delay, double scale)
    : bins_(fft.size() / 2), partitions_(0) {
    const std::size_t b = bins_;
    const std::size_t total = delay + frames;
    partitions_ = total / b + (total % b != 0 ? 1 : 0);
    StateVector<float> block(2 * b), work(2 * b);
    for (std::size_t p = 0; p < partitions_; ++p) {
        // Frames [p B, (p + 1) B) of the delayed response, then B zeros.
        std::fill(block.begin(), block.end(), 0.0f);
        bool silent = true;
        for (std::size_t i = 0; i < b; ++i) {
            const std::size_t at = p * b + i;
            if (at >= delay && at < total) {
                const float v = static_cast<float>(static_cast<double>(ir[(at - delay) * stride]) * scale);
                block[i] = v;
                silent = silent && v == 0.0f;
            }
        }
        if (silent) {
            continue;
        }
        indices_.push_back(p);
        const std::size_t base = spectra_.size();
        spectra_.resize(base + 2 * b);
        fft.forward(block.data(), spectra_.data() + base, spectra_.data() + base + b, work.data());
    }
}

UniformConvolver::UniformConvolver(std::size_t partition, std::size_t partitions, int channels)
    : partition_(partition),
      partitions_(std::max<std::size_t>(partitions, 1)),
      channels_(channels),
      windows_(times(2 * partition, static_cast<std::size_t>(channels)), 0.0f),
      outputs_(times(partition, static_cast<std::size_t>(channels)), 0.0f),
      history_(times(times(2 * partition, partitions_), static_cast<std::size_t>(channels)), 0.0f),
      scratch_(times(6 * partition, static_cast<std::size_t>(channels)), 0.0f),
      positions_(static_cast<std::size_t>(channels), 0),
      heads_(static_cast<std::size_t>(channels), 0) {}

void UniformConvolver::process(int ch, const RealFft& fft, const PartitionedResponse& response,
                               float* x, std::size_t count, std::size_t stride, float dry) {
    const std::size_t b = partition_;
    const std::size_t c = static_cast<std::size_t>(ch);
    float* const win = window(ch);
    const float* const out = outputs_.data() + c * b;
    std::size_t pos = positions_[c];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t run = std::min(count - done, b - pos);
        float* const io = x + done * stride;
        for (std::size_t i = 0; i < run; ++i) {
            const float v = io[i * stride];
            io[i * stride] = dry * win[pos + i] + out[pos + i];
            win[b + pos + i] = v;
        }
        done += run;
        pos += run;
        if (pos == b) {
            finish_block(ch, fft, response);
            pos = 0;
        }
    }
    positions_[c] = pos;
}

void UniformConvolver::finish_block(int ch, const RealFft& fft, const PartitionedResponse& response) {
    const std::size_t b = partition_;
    const std::size_t n2 = 2 * b;  // floats per spectrum
    const std::size_t c = static_cast<std::size_t>(ch);
    float* const win = window(ch);
    float* const ring = history(ch);
    float* const sum_re = scratch_.data() + c * 6 * b;
    float* const sum_im = sum_re + b;
    float* const work = sum_re + 2 * b;
    float* const time = sum_re + 4 * b;

    // The newest input spectrum: the transform of the last 2B frames.
    const std::size_t head = (heads_[c] + 1) % partitions_;
    heads_[c] = head;
    fft.forward(win, ring + head * n2, ring + head * n2 + b, work);
    std::memmove(win, win + b, b * sizeof(float));

    // Partition p meets the input spectrum of p blocks ago. Bin 0 packs two
    // real bins (0 and B), which multiply as real numbers, below.
    const std::size_t stored = response.stored();
    for (std::size_t t0 = 0; t0 < b; t0 += kTile) {
        const std::size_t tile = std::min(kTile, b - t0);
        for (std::size_t k = 0; k < tile; k += 4) {
            store_lanes<4>(sum_re + t0 + k, splat(0.0f));
            store_lanes<4>(sum_im + t0 + k, splat(0.0f));
        }
        for (std::size_t i = 0; i < stored; ++i) {
            const std::size_t slot = (head + partitions_ - response.index(i)) % partitions_;
            const float* const hr = response.spectrum(i) + t0;
            const float* const hi = hr + b;
            const float* const xr = ring + slot * n2 + t0;
            const float* const xi = xr + b;
            float* const sr = sum_re + t0;
            float* const si = sum_im + t0;
            for (std::size_t k = 0; k < tile; k += 4) {
                const f32x4 h_r = load_lanes<4>(hr + k), h_i = load_lanes<4>(hi + k);
                const f32x4 x_r = load_lanes<4>(xr + k), x_i = load_lanes<4>(xi + k);
                store_lanes<4>(sr + k, load_lanes<4>(sr + k) + (h_r * x_r - h_i * x_i));
                store_lanes<4>(si + k, load_lanes<4>(si + k) + (h_r * x_i + h_i * x_r));
            }
        }
    }
    float dc = 0.0f, nyquist = 0.0f;
    for (std::size_t i = 0; i < stored; ++i) {
        const std::size_t slot = (head + partitions_ - response.index(i)) % partitions_;
        const float* const h = response.spectrum(i);
        const float* const xs = ring + slot * n2;
        dc = dc + h[0] * xs[0];
        nyquist = nyquist + h[b] * xs[b];
    }
    sum_re[0] = dc;
    sum_im[0] = nyquist;

    // Back to time: the second half is free of circular wrap-around.
    fft.inverse(sum_re, sum_im, time, work);
    std::memcpy(outputs_.data() + c * b, time + b, b * sizeof(float));
}

bool UniformConvolver::take_state(UniformConvolver& previous) {
    if (previous.partition_ != partition_ || previous.channels_ != channels_) {
        return false;
    }
    const std::size_t b = partition_;
    const std::size_t n2 = 2 * b;
    const std::size_t channels = static_cast<std::size_t>(channels_);
    std::memcpy(windows_.data(), previous.windows_.data(), channels * 2 * b * sizeof(float));
    std::memcpy(outputs_.data(), previous.outputs_.data(), channels * b * sizeof(float));
    const std::size_t kept = std::min(partitions_, previous.partitions_);
    for (std::size_t c = 0; c < channels; ++c) {
        positions_[c] = previous.positions_[c];
        float* const ring = history(static_cast<int>(c));
        const float* const old = previous.history(static_cast<int>(c));
        const std::size_t old_head = previous.heads_[c];
        // The newest spectrum goes to the last slot, older ones before it.
        for (std::size_t age = 0; age < kept; ++age) {
            const std::size_t from = (old_head + previous.partitions_ - age) % previous.partitions_;
            const std::size_t to = partitions_ - 1 - age;
            std::memcpy(ring + to * n2, old + from * n2, n2 * sizeof(float));
        }
        heads_[c] = partitions_ - 1;
    }
    return true;
}

}  // namespace ondra
