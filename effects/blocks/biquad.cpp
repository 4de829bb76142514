#include "effects/blocks/biquad.hpp"

#include <algorithm>
#include <cmath>

#include "effects/blocks/floors.hpp"
#include "effects/blocks/units.hpp"

namespace ondra {

float clamp_filter_frequency(float frequency_hz, float sample_rate) {
    if (frequency_hz < 5.0f) {
        return 5.0f;
    }
    const float upper = floor_keeping_nan(0.499f * sample_rate, 5.0f);
    return std::min(upper, frequency_hz);
}

namespace {

// The cookbook's A of the peaking and shelving kinds: 10^(gain_db / 40).
float cookbook_amplitude(float gain_db) { return powf(10.0f, gain_db / 40.0f); }

BiquadCoefficients normalise(float b0, float b1, float b2, float a0, float a1, float a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Shelf alpha in slope form: (sn * 0.5) * sqrt((1/S - 1) * (1/A + A) + 2).
// A slope too steep for the gain makes the radicand negative, where the shelf
// has no real alpha (the formula would give NaN coefficients). Such a request
// falls back to slope 1, the steepest shelf without overshoot (radicand 2),
// which keeps the filter finite and stable.
float shelf_alpha(float sn, float A, float slope) {
    float radicand = (1.0f / slope - 1.0f) * (1.0f / A + A) + 2.0f;
    if (radicand < 0.0f) {
        radicand = 2.0f;
    }
    return (sn * 0.5f) * sqrtf(radicand);
}

}  // namespace

BiquadCoefficients design_biquad(FilterKind kind, float frequency_hz, float q, float gain_db,
                                 float slope, float sample_rate) {
    const float w0 = (frequency_hz * kTwoPi) / sample_rate;
    const float sn = sinf(w0);
    const float cs = cosf(w0);
    const float alpha = sn / (2.0f * q);

    switch (kind) {
        case FilterKind::lowpass:
            return normalise((1.0f - cs) * 0.5f, 1.0f - cs, (1.0f - cs) * 0.5f, 1.0f + alpha,
                             -2.0f * cs, 1.0f - alpha);
        case FilterKind::highpass:
            return normalise((1.0f + cs) * 0.5f, -(1.0f + cs), (1.0f + cs) * 0.5f, 1.0f + alpha,
                             -2.0f * cs, 1.0f - alpha);
        case FilterKind::bandpass:
            return normalise(alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * cs, 1.0f - alpha);
        case FilterKind::notch:
            return normalise(1.0f, -2.0f * cs, 1.0f, 1.0f + alpha, -2.0f * cs, 1.0f - alpha);
        case FilterKind::peak_eq: {
            const float A = cookbook_amplitude(gain_db);
            return normalise(1.0f + alpha * A, -2.0f * cs, 1.0f - alpha * A, 1.0f + alpha / A,
                             -2.0f * cs, 1.0f - alpha / A);
        }
        case FilterKind::low_shelf: {
            const float A = cookbook_amplitude(gain_db);
            const float P = 2.0f * sqrtf(A) * shelf_alpha(sn, A, slope);
            const float am = A - 1.0f;
            const float ap = A + 1.0f;
            return normalise(A * ((ap - am * cs) + P), 2.0f * A * (am - ap * cs),
                             A * ((ap - am * cs) - P), (ap + am * cs) + P, -2.0f * (am + ap * cs),
                             (ap + am * cs) - P);
        }
        case FilterKind::high_shelf: {
            const float A = cookbook_amplitude(gain_db);
            const float P = 2.0f * sqrtf(A) * shelf_alpha(sn, A, slope);
            const float am = A - 1.0f;
            const float ap = A + 1.0f;
            return normalise(A * ((ap + am * cs) + P), -2.0f * A * (am + ap * cs),
                             A * ((ap + am * cs) - P), (ap - am * cs) + P, 2.0f * (am - ap * cs),
                             (ap - am * cs) - P);
        }
    }
    return {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}

}  // namespace ondra
