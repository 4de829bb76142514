// Native checks of true_peak_limiter's take_state, which Python cannot reach
// yet: a limiter that takes over another's state continues its output bit for
// bit, and one of another look-ahead (another latency) declines.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "effects/mastering/true_peak_limiter.hpp"
#include "tests/native/check.hpp"

namespace {

// A hot two-channel signal: tones near a third of the rate and a slow swell.
std::vector<float> signal(std::size_t frames) {
    std::vector<float> x(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / 48000.0;
        const double swell = 1.0 + 2.0 * std::sin(2.0 * M_PI * 3.0 * t);
        x[2 * n] = static_cast<float>(swell * std::sin(2.0 * M_PI * 15000.0 * t));
        x[2 * n + 1] = static_cast<float>(swell * std::sin(2.0 * M_PI * 440.0 * t + 1.0));
    }
    return x;
}

}  // namespace

int main() {
    const ondra::TruePeakLimiterParams params{-1.0f, 1.5f, 50.0f};
    const std::size_t frames = 20000;
    const std::size_t cut = 7777;
    const std::vector<float> x = signal(frames);

    std::vector<float> whole = x;
    ondra::TruePeakLimiter one(params, 48000, 2);
    one.process(whole.data(), frames, 2, 2048, 1);

    // Half through one limiter, the rest through a new one that took its state.
    std::vector<float> parts = x;
    ondra::TruePeakLimiter first(params, 48000, 2);
    first.process(parts.data(), cut, 2, 2048, 1);
    ondra::TruePeakLimiter second(params, 48000, 2);
    CHECK(second.take_state(first));
    second.process(parts.data() + 2 * cut, frames - cut, 2, 2048, 1);
    CHECK(std::memcmp(parts.data(), whole.data(), whole.size() * sizeof(float)) == 0);

    // A lower ceiling takes over too and applies from there on; another
    // look-ahead declines.
    ondra::TruePeakLimiter lower({-6.0f, 1.5f, 50.0f}, 48000, 2);
    CHECK(lower.take_state(second));
    ondra::TruePeakLimiter longer({-1.0f, 5.0f, 50.0f}, 48000, 2);
    CHECK(!longer.take_state(second));
    CHECK(longer.latency() != second.latency());
    CHECK(second.latency() == 72 + 47 && second.ring_frames() == second.latency());

    if (native_check::failures() == 0) {
        std::printf("true_peak_limiter state checks passed\n");
    }
    return native_check::failures() == 0 ? 0 : 1;
}
