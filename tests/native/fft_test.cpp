// Native checks of the real FFT against a direct DFT in double precision, for
// every size a convolver uses: the packed spectrum (times 2), the inverse
// (times the size) and the round trip. The convolution tests see the
// transform only through whole impulse responses; an error in one bin or one
// size shows here by name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "effects/blocks/fft.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, std::size_t size, double value) {
    if (!ok) {
        std::fprintf(stderr, "size %zu: %s (%g)\n", size, what, value);
        ++failures;
    }
}

// Largest error relative to the largest magnitude of the reference.
double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
    double err = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        err = std::fmax(err, std::fabs(got[i] - want[i]));
        peak = std::fmax(peak, std::fabs(want[i]));
    }
    return err / peak;
}

void check_size(std::size_t size, std::mt19937& gen) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(size);
    for (float& v : x) {
        v = noise(gen);
    }
    const ondra::RealFft fft(size);
    const std::size_t n = size / 2;
    std::vector<float> re(n), im(n), work(size), back(size);
    fft.forward(x.data(), re.data(), im.data(), work.data());

    // Reference: 2 X[k] for k = 0 .. n, packed as the transform packs it; at
    // the large sizes every 61st bin and the last few (the direct sums are
    // quadratic in the size).
    const double pi2 = 6.283185307179586476925286766559;
    const std::size_t step = size > 4096 ? 61 : 1;
    std::vector<double> want(size), got(size);
    for (std::size_t k = 0; k <= n; k = k + 4 >= n ? k + 1 : std::min(k + step, n - 4)) {
        double sr = 0.0, si = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            const double a = -pi2 * static_cast<double>((j * k) % size) / static_cast<double>(size);
            sr += x[j] * std::cos(a);
            si += x[j] * std::sin(a);
        }
        if (k == 0) {
            want[0] = 2.0 * sr;
        } else if (k == n) {
            want[1] = 2.0 * sr;
        } else {
            want[2 * k] = 2.0 * sr;
            want[2 * k + 1] = 2.0 * si;
        }
    }
    got[0] = re[0];
    got[1] = im[0];
    for (std::size_t k = 1; k < n; ++k) {
        const bool checked = want[2 * k] != 0.0 || want[2 * k + 1] != 0.0;
        got[2 * k] = checked ? re[k] : 0.0;
        got[2 * k + 1] = checked ? im[k] : 0.0;
    }
    const double forward_error = relative_error(got, want);
    check(forward_error < 2e-6, "forward transform differs from the DFT", size, forward_error);

    fft.inverse(re.data(), im.data(), back.data(), work.data());
    std::vector<double> round(size), scaled(size);
    for (std::size_t j = 0; j < size; ++j) {
        round[j] = back[j];
        scaled[j] = 2.0 * static_cast<double>(size) * x[j];
    }
    const double round_error = relative_error(round, scaled);
    check(round_error < 2e-6, "inverse(forward(x)) is not 2 N x", size, round_error);
}

}  // namespace

int main() {
    std::mt19937 gen(7);
    for (std::size_t size = 32; size <= 32768; size *= 2) {
        check_size(size, gen);
    }
    bool refused = false;
    try {
        ondra::RealFft bad(48);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    check(refused, "a size that is not a power of two is accepted", 48, 0.0);
    if (failures == 0) {
        std::puts("fft: all checks passed");
    }
    return failures == 0 ? 0 : 1;
}
