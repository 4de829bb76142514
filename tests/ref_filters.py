"""Float32 references for the filters family, written from the behaviour the
README documents: NumPy float32 arithmetic in the stated order, the C
library's single-precision functions from f32, and the NaN rules of the
comparisons (max(a, b) keeps a unless a < b, min(a, b) keeps a unless b < a).
Signals are (frames, channels) float32 arrays; the frame loop is Python, the
channels are vectorised."""

from __future__ import annotations

import numpy as np

from f32 import F, clamp_keeping_nan, cosf, max_of, min_of, peak_step, powf, sinf, sqrtf, tanf, time_coefficient

KINDS = ("lowpass", "highpass", "bandpass", "notch", "peak_eq", "low_shelf", "high_shelf")
# Default (frequency in Hz, Q) of each filter type.
KIND_DEFAULTS = {
    "lowpass": (8000.0, 0.70710677),
    "highpass": (120.0, 0.70710677),
    "bandpass": (1200.0, 0.70710677),
    "notch": (1200.0, 0.70710677),
    "peak_eq": (1000.0, 1.0),
    "low_shelf": (120.0, 0.70710677),
    "high_shelf": (8000.0, 0.70710677),
}








def design_frequency(f, fs):
    """Requested frequency (Hz) -> design frequency (Hz)."""
    f, fs = F(f), F(fs)
    if f < F(5):
        return F(5)
    return min_of(max_of(F(0.499) * fs, F(5)), f)


def coefficients(kind, freq, q, gain_db, slope, fs):
    """(b0, b1, b2, a1, a2) as float32, divided by a0. `freq` is used as given."""
    freq, q, gain_db, slope, fs = F(freq), F(q), F(gain_db), F(slope), F(fs)
    w0 = (freq * F(6.2831855)) / fs
    sn, cs = sinf(w0), cosf(w0)
    alpha = sn / (F(2) * q)
    A = powf(F(10), gain_db / F(40))
    radicand = (F(1) / slope - F(1)) * (F(1) / A + A) + F(2)
    if radicand < F(0):  # no real shelf alpha: fall back to the slope-1 shelf
        radicand = F(2)
    P = F(2) * sqrtf(A) * ((sn * F(0.5)) * sqrtf(radicand))
    one, two = F(1), F(2)
    if kind == "lowpass":
        raw = ((one - cs) * F(0.5), one - cs, (one - cs) * F(0.5), one + alpha, -two * cs, one - alpha)
    elif kind == "highpass":
        raw = ((one + cs) * F(0.5), -(one + cs), (one + cs) * F(0.5), one + alpha, -two * cs, one - alpha)
    elif kind == "bandpass":
        raw = (alpha, F(0), -alpha, one + alpha, -two * cs, one - alpha)
    elif kind == "notch":
        raw = (one, -two * cs, one, one + alpha, -two * cs, one - alpha)
    elif kind == "peak_eq":
        raw = (one + alpha * A, -two * cs, one - alpha * A, one + alpha / A, -two * cs, one - alpha / A)
    elif kind == "low_shelf":
        raw = (A * (((A + one) - (A - one) * cs) + P), two * A * ((A - one) - (A + one) * cs),
               A * (((A + one) - (A - one) * cs) - P), ((A + one) + (A - one) * cs) + P,
               -two * ((A - one) + (A + one) * cs), ((A + one) + (A - one) * cs) - P)
    elif kind == "high_shelf":
        raw = (A * (((A + one) + (A - one) * cs) + P), -two * A * ((A - one) + (A + one) * cs),
               A * (((A + one) + (A - one) * cs) - P), ((A + one) - (A - one) * cs) + P,
               two * ((A - one) - (A + one) * cs), ((A + one) - (A - one) * cs) - P)
    else:
        raise ValueError(kind)
    b0, b1, b2, a0, a1, a2 = (F(v) for v in raw)
    return tuple(F(v / a0) for v in (b0, b1, b2, a1, a2))


def section(c, x, s1, s2):
    """One transposed-direct-form-II step; returns (y, s1, s2)."""
    b0, b1, b2, a1, a2 = c
    y = b0 * x + s1
    return y, (b1 * x - a1 * y) + s2, b2 * x - a2 * y






# --- effects -------------------------------------------------------------------

def filter_coefficients(kind, fs, slope=1.0, gain_db=0.0, q=None, frequency_hz=None):
    default_f, default_q = KIND_DEFAULTS[kind]
    q = default_q if q is None else q
    frequency_hz = default_f if frequency_hz is None else frequency_hz
    return coefficients(kind, design_frequency(frequency_hz, fs), max_of(F(0.001), F(q)), gain_db,
                        max_of(F(0.001), F(slope)), fs)


def ref_filter(x, fs, kind, stages=1, **keys):
    c = filter_coefficients(kind, fs, **keys)
    stages = max(1, stages)
    out = np.array(x, dtype=np.float32)
    s1 = np.zeros((stages, x.shape[1]), np.float32)
    s2 = np.zeros((stages, x.shape[1]), np.float32)
    for n in range(x.shape[0]):
        v = out[n]
        for k in range(stages):
            v, s1[k], s2[k] = section(c, v, s1[k], s2[k])
        out[n] = v
    return out


def ref_dynamic_eq(x, fs, block_size, release_ms=120.0, attack_ms=10.0, q=1.2, cut_db=-6.0,
                   threshold_db=-24.0, frequency_hz=2800.0):
    frames, channels = x.shape
    attack, release = time_coefficient(attack_ms, fs), time_coefficient(release_ms, fs)
    q = max_of(F(0.001), F(q))
    T = powf(F(10), F(threshold_db) / F(20))
    freq = design_frequency(frequency_hz, fs)
    detector = coefficients("bandpass", freq, q, 0.0, 1.0, fs)
    d1 = np.zeros(channels, np.float32)
    d2 = np.zeros(channels, np.float32)
    s1 = np.zeros(channels, np.float32)
    s2 = np.zeros(channels, np.float32)
    e = np.zeros(channels, np.float32)
    out = np.array(x, dtype=np.float32)
    for start in range(0, frames, block_size):
        block = slice(start, min(start + block_size, frames))
        for n in range(block.start, block.stop):
            y, d1, d2 = section(detector, out[n], d1, d2)
            e = peak_step(np.abs(y), e, attack, release)
        for ch in range(channels):
            g_db = F(0)
            if e[ch] > T:
                g_db = min_of((e[ch] - T) / max_of(T, F(1e-6)), F(1)) * F(cut_db)
            c = coefficients("peak_eq", freq, max_of(F(0.001), q), g_db, 1.0, fs)
            for n in range(block.start, block.stop):
                out[n, ch], s1[ch], s2[ch] = section(c, out[n, ch], s1[ch], s2[ch])
    return out


def dynamic_eq_final_gain_db(x, fs, release_ms=120.0, attack_ms=10.0, q=1.2, cut_db=-6.0,
                             threshold_db=-24.0, frequency_hz=2800.0):
    """The band gain (dB) of each channel from the envelope after the last frame."""
    attack, release = time_coefficient(attack_ms, fs), time_coefficient(release_ms, fs)
    T = powf(F(10), F(threshold_db) / F(20))
    detector = coefficients("bandpass", design_frequency(frequency_hz, fs), max_of(F(0.001), F(q)),
                            0.0, 1.0, fs)
    e, env = detector_envelope(x, fs, detector, attack, release)
    over = min_of((e - T) / max_of(T, F(1e-6)), np.full_like(e, 1)) * F(cut_db)
    return np.where(e > T, over, F(0)).astype(np.float32), env


def detector_envelope(x, fs, c, attack, release):
    """Final envelope per channel and the envelope track (frames, channels)."""
    channels = x.shape[1]
    s1 = np.zeros(channels, np.float32)
    s2 = np.zeros(channels, np.float32)
    e = np.zeros(channels, np.float32)
    track = np.empty_like(x)
    for n in range(x.shape[0]):
        y, s1, s2 = section(c, x[n], s1, s2)
        e = peak_step(np.abs(y), e, attack, release)
        track[n] = e
    return e, track


def ref_deesser(x, fs, amount=1.0, release_ms=60.0, attack_ms=2.0, ratio=4.0, threshold_db=-28.0,
                frequency_hz=6500.0):
    channels = x.shape[1]
    sidechain = coefficients("highpass", design_frequency(frequency_hz, fs), F(0.70710677), 0.0, 1.0, fs)
    attack, release = time_coefficient(attack_ms, fs), time_coefficient(release_ms, fs)
    R = max_of(F(1), F(ratio))
    T = powf(F(10), F(threshold_db) / F(20))
    share = clamp_keeping_nan(amount, 0, 1)
    exponent = F(1) / R - F(1)
    s1 = np.zeros(channels, np.float32)
    s2 = np.zeros(channels, np.float32)
    e = np.zeros(channels, np.float32)
    out = np.array(x, dtype=np.float32)
    for n in range(x.shape[0]):
        xn = out[n].copy()
        y, s1, s2 = section(sidechain, xn, s1, s2)
        e = peak_step(np.abs(y), e, attack, release)
        reducing = (e > T) & (e > F(0))
        u = np.where(reducing, F(1) - powf(e / T, exponent), F(0)).astype(np.float32)
        out[n] = (F(1) - u * share) * xn
    return out


def ref_phaser(x, fs, stages=4, mix=0.5, feedback=0.2, center_hz=900.0, depth=0.75, rate_hz=0.35):
    frames, channels = x.shape
    fs = F(fs)
    stages = max(1, stages)
    mix, feedback, depth = clamp_keeping_nan(mix, 0, 1), clamp_keeping_nan(feedback, -1, 1), clamp_keeping_nan(depth, 0, 1)
    center = F(center_hz)
    center = F(80) if center < F(80) else center
    rate = F(rate_hz)
    rate = F(0.01) if rate < F(0.01) else rate
    upper = max_of(F(80), F(0.45) * fs)
    x1 = np.zeros((stages, channels), np.float32)
    y1 = np.zeros((stages, channels), np.float32)
    last = np.zeros(channels, np.float32)
    out = np.array(x, dtype=np.float32)
    for n in range(frames):
        lfo = sinf((F(n) / fs) * (rate * F(6.2831855)))
        f = (depth * F(1.65) * ((lfo + F(1)) * F(0.5)) + F(0.35)) * center
        f = min_of(upper, max_of(F(80), f))
        t = tanf((f * F(3.1415927)) / fs)
        u = (F(1) - t) / max_of(F(1e-6), F(1) + t)
        xn = out[n].copy()
        v = last * feedback + xn
        for k in range(stages):
            y = (v * (-u) + x1[k]) + y1[k] * u
            x1[k], y1[k], v = v, y, y
        last = v
        out[n] = v * mix + xn * (F(1) - mix)
    return out
