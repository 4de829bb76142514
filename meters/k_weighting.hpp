#pragma once

#include <cmath>

namespace ondra {

// The two K-weighting sections of ITU-R BS.1770-4 for a sample rate, each as
// b0 b1 b2 a1 a2 (a0 = 1).
struct KWeighting {
    double shelf[5];     // high shelf, about +4 dB above 1.7 kHz
    double highpass[5];  // highpass, about 38 Hz
};

// The recommendation tables the coefficients at 48 kHz only; both sections are
// designed here for any rate from analog prototypes with the bilinear
// transform (frequency pre-warped). The prototypes' parameters are the ones
// whose 48 kHz designs are the tabled coefficients (to 1e-13).
inline KWeighting k_weighting(int sample_rate) {
    constexpr double kShelfHz = 1681.974450955533;
    constexpr double kShelfGainDb = 3.999843853973347;
    constexpr double kShelfQ = 0.7071752369554196;
    constexpr double kShelfBandExponent = 0.4996667741545416;  // mid-band gain as a power of the shelf gain
    constexpr double kHighpassHz = 38.13547087602444;
    constexpr double kHighpassQ = 0.5003270373238773;
    const double rate = static_cast<double>(sample_rate);
    KWeighting k{};
    double w = std::tan(M_PI * kShelfHz / rate);
    const double gain = std::pow(10.0, kShelfGainDb / 20.0);
    const double band = std::pow(gain, kShelfBandExponent);
    double a0 = 1.0 + w / kShelfQ + w * w;
    k.shelf[0] = (gain + band * w / kShelfQ + w * w) / a0;
    k.shelf[1] = 2.0 * (w * w - gain) / a0;
    k.shelf[2] = (gain - band * w / kShelfQ + w * w) / a0;
    k.shelf[3] = 2.0 * (w * w - 1.0) / a0;
    k.shelf[4] = (1.0 - w / kShelfQ + w * w) / a0;
    w = std::tan(M_PI * kHighpassHz / rate);
    a0 = 1.0 + w / kHighpassQ + w * w;
    // The recommendation's highpass numerator is 1, -2, 1 (not normalised to unity gain at Nyquist).
    k.highpass[0] = 1.0;
    k.highpass[1] = -2.0;
    k.highpass[2] = 1.0;
    k.highpass[3] = 2.0 * (w * w - 1.0) / a0;
    k.highpass[4] = (1.0 - w / kHighpassQ + w * w) / a0;
    return k;
}

}  // namespace ondra
