// Native checks of the delay-line lengths, which no output sample reveals: a
// line longer than the delay it serves behaves the same whatever its length.
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "effects/modulation/delay.hpp"
#include "effects/modulation/modulated_delay.hpp"
#include "effects/modulation/ping_pong_delay.hpp"
#include "tests/native/check.hpp"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
const float qnan = std::nanf("");

std::size_t delay_length(int sr, float delay_ms) {
    return ondra::DelayEffect({0.2f, 0.35f, delay_ms}, sr, 2).line_length();
}

std::size_t ping_pong_length(int sr, float delay_ms) {
    return ondra::PingPongDelayEffect({0.3f, 0.55f, delay_ms}, sr, 2).line_length();
}

std::size_t modulated_length(float sr, float delay_ms, float depth_ms) {
    // Keys: feedback, mix, rate_hz, depth_ms, delay_ms.
    return ondra::ModulatedDelayEffect({0.0f, 0.5f, 1.0f, depth_ms, delay_ms}, sr, 2,
                                       ondra::ModulatedDelayEffect::Output::mixed)
        .line_length();
}

template <class Make>
bool raises_length_error(Make make) {
    try {
        make();
    } catch (const std::length_error&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

template <class Make>
bool raises_bad_alloc(Make make) {
    try {
        make();
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

}  // namespace

int main() {
    // Whole-sample delay, rounded half away from zero, at least one sample.
    CHECK(delay_length(1000, 2.5f) == 3);
    CHECK(delay_length(1000, 2.4f) == 2);
    CHECK(delay_length(1000, 150.0f) == 150);
    CHECK(delay_length(48000, 150.0f) == 7200);
    CHECK(delay_length(1000, 0.0f) == 1);
    CHECK(delay_length(1000, -3.0f) == 1);
    CHECK(delay_length(1000, qnan) == 1);
    CHECK(delay_length(1000, -inf) == 1);

    // Ping-pong: ceil(delay) + 4, at least 8.
    CHECK(ping_pong_length(1000, 180.0f) == 184);
    CHECK(ping_pong_length(1000, 2.25f) == 8);
    CHECK(ping_pong_length(1000, 4.5f) == 9);
    CHECK(ping_pong_length(1000, 0.0f) == 8);
    CHECK(ping_pong_length(1000, qnan) == 8);
    CHECK(ping_pong_length(48000, 180.0f) == 8644);

    // Modulated delays: ceil(sr * ((|depth| + delay) + 10) / 1000) + 4, at least 8.
    CHECK(modulated_length(1000.0f, 18.0f, 7.5f) == 40);   // chorus defaults
    CHECK(modulated_length(1000.0f, 2.5f, 1.8f) == 19);    // flanger defaults
    CHECK(modulated_length(1000.0f, 5.5f, 3.5f) == 23);    // vibrato defaults
    CHECK(modulated_length(1000.0f, 18.0f, -7.5f) == 40);  // the magnitude of the depth
    CHECK(modulated_length(1000.0f, qnan, qnan) == 8);
    CHECK(modulated_length(100.0f, 0.0f, 0.0f) == 8);

    // Lengths with no count are refused before any conversion or allocation.
    for (const float ms : {inf, 1e30f, 1e19f, 3.4e38f}) {
        CHECK(raises_length_error([&] { delay_length(1000, ms); }));
        CHECK(raises_length_error([&] { ping_pong_length(1000, ms); }));
        CHECK(raises_length_error([&] { modulated_length(1000.0f, ms, 1.0f); }));
        CHECK(raises_length_error([&] { modulated_length(1000.0f, 1.0f, ms); }));
        CHECK(raises_length_error([&] { modulated_length(1000.0f, 1.0f, -ms); }));
    }
    CHECK(raises_length_error([&] { modulated_length(1e30f, 1.0f, 1.0f); }));
    // A representable length too large to allocate.
    CHECK(raises_bad_alloc([&] { delay_length(1000, 1e15f); }));
    CHECK(raises_bad_alloc([&] { ping_pong_length(1000, 1e15f); }));
    CHECK(raises_bad_alloc([&] { modulated_length(1000.0f, 1e15f, 0.0f); }));
    // Lines of every channel together beyond what a vector can hold.
    CHECK(raises_length_error(
        [&] { ondra::DelayEffect({0.2f, 0.35f, 1e13f}, 1000, 1 << 30); }));

    if (native_check::failures() == 0) {
        std::puts("modulation line lengths: all checks passed");
    }
    return native_check::failures() == 0 ? 0 : 1;
}
