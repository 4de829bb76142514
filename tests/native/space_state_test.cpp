// Native checks of take_state for the space types, which no Python call can
// reach yet: an effect that takes over the state of one built from the same
// keys continues the signal bit for bit as if nothing had been swapped, and
// one built from other keys continues from the audio heard so far.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "effects/space/convolution.hpp"
#include "effects/space/reverb.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (!ok) {
        std::fprintf(stderr, "line %d: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

constexpr int kRate = 48000;
constexpr int kChannels = 3;

std::vector<float> noise(std::size_t count, unsigned seed, float level) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, level);
    std::vector<float> v(count);
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

ondra::ConvolutionParams convolution(std::size_t frames, int ir_channels, unsigned seed, int partition) {
    ondra::ConvolutionParams p{};
    const std::vector<float> ir = noise(frames * static_cast<std::size_t>(ir_channels), seed, 0.1f);
    p.ir.samples.assign(ir.begin(), ir.end());
    p.ir.frames = frames;
    p.ir.channels = ir_channels;
    p.ir.given = true;
    p.mix = 0.7f;
    p.partition = partition;
    return p;
}

ondra::ReverbParams reverb(float size) {
    // decay_s, damping, size, diffusion, predelay_ms, early, width, low_cut_hz, high_cut_hz, mix
    return {1.5f, 0.5f, size, 0.7f, 10.0f, 0.3f, 1.0f, 40.0f, 12000.0f, 0.4f};
}

// The signal through `first` for `split` frames, then through `second`,
// which takes over `first`'s state.
std::vector<float> swapped(ondra::Effect& first, ondra::Effect& second, std::vector<float> x,
                           std::size_t split, bool& taken) {
    const std::size_t frames = x.size() / kChannels;
    first.process(x.data(), split, kChannels, 64, 2);
    taken = second.take_state(first);
    second.process(x.data() + split * kChannels, frames - split, kChannels, 333, 1);
    return x;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return false;
        }
    }
    return true;
}

bool finite(const std::vector<float>& v) {
    for (float x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

template <class Make>
void same_keys_continue_exactly(Make make, std::size_t split) {
    const std::vector<float> x = noise(30000 * kChannels, 1, 0.3f);
    std::vector<float> whole = x;
    auto alone = make();
    alone->process(whole.data(), 30000, kChannels, 2048, 1);
    auto first = make();
    auto second = make();
    bool taken = false;
    CHECK(same_bits(swapped(*first, *second, x, split, taken), whole));
    CHECK(taken);
}

}  // namespace

int main() {
    using ondra::ConvolutionEffect;
    using ondra::ReverbEffect;

    // The same keys: the swap is invisible, at a partition boundary and inside one.
    for (std::size_t split : {std::size_t{2048}, std::size_t{12345}}) {
        same_keys_continue_exactly(
            [] { return std::make_unique<ConvolutionEffect>(convolution(5000, kChannels, 3, 256), kRate, kChannels); },
            split);
        same_keys_continue_exactly([] { return std::make_unique<ReverbEffect>(reverb(1.0f), kRate, kChannels); },
                                   split);
    }

    // Other keys: the audio heard so far carries on. A convolution with a
    // silent response leaves the dry part, the input of one partition
    // before, once the output the previous response had already computed
    // (up to the next partition boundary) has been played.
    {
        const std::vector<float> x = noise(20000 * kChannels, 5, 0.3f);
        ConvolutionEffect first(convolution(3000, 1, 7, 512), kRate, kChannels);
        ondra::ConvolutionParams silent = convolution(700, 1, 9, 512);
        std::fill(silent.ir.samples.begin(), silent.ir.samples.end(), 0.0f);
        silent.mix = 0.0f;
        ConvolutionEffect second(silent, kRate, kChannels);
        bool taken = false;
        const std::vector<float> y = swapped(first, second, x, 9000, taken);
        CHECK(taken);
        bool delayed = true;
        for (std::size_t i = 9216 * kChannels; i < y.size(); ++i) {
            delayed = delayed && y[i] == x[i - 512 * kChannels];
        }
        CHECK(delayed);
    }
    {
        // A longer response after a shorter one; a reverb of another size.
        const std::vector<float> x = noise(20000 * kChannels, 6, 0.3f);
        ConvolutionEffect first(convolution(600, kChannels, 11, 256), kRate, kChannels);
        ConvolutionEffect second(convolution(4000, 1, 12, 256), kRate, kChannels);
        bool taken = false;
        CHECK(finite(swapped(first, second, x, 7000, taken)));
        CHECK(taken);
        ReverbEffect small(reverb(0.3f), kRate, kChannels);
        ReverbEffect large(reverb(2.0f), kRate, kChannels);
        CHECK(finite(swapped(small, large, x, 7000, taken)));
        CHECK(taken);
    }

    // What cannot carry over is refused: another partition, another type.
    {
        ConvolutionEffect a(convolution(100, 1, 1, 256), kRate, kChannels);
        ConvolutionEffect b(convolution(100, 1, 1, 512), kRate, kChannels);
        ReverbEffect r(reverb(1.0f), kRate, kChannels);
        CHECK(!b.take_state(a));
        CHECK(!r.take_state(a));
        CHECK(!a.take_state(r));
    }

    if (failures == 0) {
        std::puts("space take_state: all checks passed");
    }
    return failures == 0 ? 0 : 1;
}
