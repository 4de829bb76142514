"""Float32 references for the delay, modulation and stereo effects, written
from their descriptions: NumPy float32 arithmetic vectorised over channels, a
Python loop over frames, and the C library's single-precision functions."""

from __future__ import annotations

import math

import numpy as np

from f32 import (HALF_PI, QUARTER_PI, TWO_PI, F, clamp_keeping_nan, cosf, floor_keeping_nan, fmodf, max_of,
                 min_of, roundf, sinf)











def pan_pair(v):
    """Gains of channels 0 and 1 for pan values v (scalar or array)."""
    angle = (F(v) + F(1)) * QUARTER_PI
    return cosf(angle), sinf(angle)


def frac_read(lines, p):
    """Linear read of lines (N, C) at positions p (one per channel, float32):
    i = floor(p), f = p - floor(p), indices wrapped into [0, N)."""
    n, c = lines.shape
    p = np.broadcast_to(np.asarray(p, np.float32), (c,))
    whole = np.floor(p)
    f = (p - whole).astype(np.float32)
    i = whole.astype(np.int64)
    cols = np.arange(c)
    return (F(1) - f) * lines[i % n, cols] + f * lines[(i + 1) % n, cols]


def line_count(samples):
    """A float line length as a whole count, or None when it has none (the core
    raises for those)."""
    samples = F(samples)
    if not samples < F(2.0**64):
        return None
    return int(samples)


# ---------------------------------------------------------------------------


def delay_length(sr, delay_ms):
    r = roundf(F(sr) * F(delay_ms) / F(1000))
    return 1 if not r > 1 else line_count(r)


def ref_delay(x, sr, mix=0.2, feedback=0.35, delay_ms=150.0):
    frames, c = x.shape
    fb = clamp_keeping_nan(feedback, -1, 1)
    mix = clamp_keeping_nan(mix, 0, 1)
    length = delay_length(sr, delay_ms)
    line = np.zeros((length, c), np.float32)
    out = np.empty_like(x)
    p = 0
    for n in range(frames):
        xn = x[n]
        d = line[p].copy()
        out[n] = (F(1) - mix) * xn + mix * d
        line[p] = d * fb + xn
        p = (p + 1) % length
    return out


def ping_pong_geometry(sr, delay_ms):
    ds = max_of(0.001, delay_ms) * F(sr) / F(1000)
    if not ds > 1:
        ds = F(1)
    n = (F(math.ceil(ds)) if np.isfinite(ds) else ds) + F(4)
    if not n > 8:
        n = F(8)
    return ds, line_count(n)


def ref_ping_pong_delay(x, sr, mix=0.3, feedback=0.55, delay_ms=180.0):
    frames, c = x.shape
    mix = clamp_keeping_nan(mix, 0, 1)
    fb = clamp_keeping_nan(feedback, -1, 1)
    ds, n = ping_pong_geometry(sr, delay_ms)
    source = np.arange(c)
    if c >= 2:
        source[[0, 1]] = [1, 0]
    lines = np.zeros((n, c), np.float32)
    out = np.empty_like(x)
    w = 0
    for k in range(frames):
        dry = x[k]
        wet = frac_read(lines, F(w) - ds)
        src = wet[source]
        out[k] = mix * src + (F(1) - mix) * dry
        lines[w] = src * fb + dry
        w = (w + 1) % n
    return out


MODULATED_DEFAULTS = {
    # feedback, mix, rate_hz, depth_ms, delay_ms, wet only
    "chorus": (0.12, 0.35, 0.9, 7.5, 18.0, False),
    "flanger": (0.35, 0.45, 0.25, 1.8, 2.5, False),
    "vibrato": (0.0, 1.0, 5.0, 3.5, 5.5, True),
}


def modulated_geometry(sr, depth_ms, delay_ms):
    sr = F(sr)
    d = max_of(0.001, delay_ms)
    base = sr * d / F(1000)
    if not base > 1:
        base = F(1)
    depth = sr * F(depth_ms) / F(1000)
    m = sr * ((np.abs(F(depth_ms)) + d) + F(10)) / F(1000)
    n = (F(math.ceil(m)) if np.isfinite(m) else m) + F(4)
    if not n > 8:
        n = F(8)
    return base, depth, line_count(n)


def ref_modulated(x, sr, kind, **params):
    feedback, mix, rate_hz, depth_ms, delay_ms, wet_only = MODULATED_DEFAULTS[kind]
    feedback = params.get("feedback", feedback)
    mix = params.get("mix", mix)
    rate_hz = params.get("rate_hz", rate_hz)
    depth_ms = params.get("depth_ms", depth_ms)
    delay_ms = params.get("delay_ms", delay_ms)
    frames, c = x.shape
    srf = F(sr)
    rate = max_of(0.01, rate_hz)
    base, depth, n = modulated_geometry(sr, depth_ms, delay_ms)
    mix = clamp_keeping_nan(mix, 0, 1)
    fb = clamp_keeping_nan(feedback, -1, 1)
    offsets = np.arange(c).astype(np.float32) * HALF_PI
    lines = np.zeros((n, c), np.float32)
    out = np.empty_like(x)
    w = 0
    for k in range(frames):
        t = (F(k) / srf) * (rate * TWO_PI)
        dry = x[k]
        s = sinf(offsets + t)
        d = ((s + F(1)) * F(0.5)) * depth + base
        d = np.where(d > 1, d, F(1)).astype(np.float32)
        wet = frac_read(lines, F(w) - d)
        out[k] = wet if wet_only else mix * wet + (F(1) - mix) * dry
        lines[w] = wet * fb + dry
        w = (w + 1) % n
    return out


def ref_tremolo(x, sr, depth=0.5, rate_hz=5.0):
    frames, c = x.shape
    depth = clamp_keeping_nan(depth, 0, 1)
    inc = (TWO_PI * max_of(0.01, rate_hz)) / F(sr)
    phi = np.zeros(c, np.float32)
    out = np.empty_like(x)
    for k in range(frames):
        s = sinf(phi)
        g = ((s + F(1)) * F(0.5)) * depth + (F(1) - depth)
        out[k] = g * x[k]
        phi = phi + inc
        phi = np.where(phi >= TWO_PI, phi - TWO_PI, phi).astype(np.float32)
    return out


def ref_pan(x, sr, position=0.0):
    out = x.copy()
    if x.shape[1] < 2:
        return out
    angle = (F(1) + clamp_keeping_nan(position, -1, 1)) * QUARTER_PI
    out[:, 0] = x[:, 0] * cosf(angle)
    out[:, 1] = x[:, 1] * sinf(angle)
    return out


def ref_auto_pan(x, sr, depth=1.0, rate_hz=0.35):
    out = x.copy()
    if x.shape[1] < 2:
        return out
    depth = clamp_keeping_nan(depth, 0, 1)
    rate = floor_keeping_nan(rate_hz, 0.01)
    n = np.arange(x.shape[0]).astype(np.float32)
    t = (n / F(sr)) * (rate * TWO_PI)
    gl, gr = pan_pair(sinf(t) * depth)
    out[:, 0] = x[:, 0] * gl
    out[:, 1] = x[:, 1] * gr
    return out


def ref_stereo_width(x, sr, width=1.0):
    out = x.copy()
    if x.shape[1] < 2:
        return out
    width = floor_keeping_nan(width, 0)
    left, right = x[:, 0], x[:, 1]
    mid = (left + right) * F(0.5)
    side = ((left - right) * F(0.5)) * width
    out[:, 0] = mid + side
    out[:, 1] = mid - side
    return out


def crossover_coefficients(sr, crossover_hz):
    """Second-order lowpass at the clamped crossover, Q 1/sqrt(2), written out:
    alpha = sn / 1.4142135, a0 = alpha + 1, everything divided by a0."""
    fs = F(sr)
    f = F(crossover_hz)
    freq = F(5) if f < 5 else min_of(max_of(F(0.499) * fs, 5), f)
    w0 = (freq * TWO_PI) / fs
    sn, cs = sinf(w0), cosf(w0)
    alpha = sn / F(1.4142135)
    a0 = alpha + F(1)
    b0 = ((F(1) - cs) * F(0.5)) / a0
    return b0, (F(1) - cs) / a0, b0, (F(-2) * cs) / a0, (F(1) - alpha) / a0


def advance_phase(phase, inc):
    p = inc + phase
    if p >= TWO_PI:
        p = p - TWO_PI
    if p >= TWO_PI:
        p = fmodf(p, TWO_PI)
    return F(p)


def ref_rotary_speaker(x, sr, crossover_hz=900.0, mix=0.65, depth=0.7, rate_hz=0.8):
    frames, c = x.shape
    srf = F(sr)
    horn_inc = (max_of(0.01, rate_hz) * TWO_PI) / srf
    rotor_inc = (max_of(0.01, F(0.62) * F(rate_hz)) * TWO_PI) / srf
    depth = clamp_keeping_nan(depth, 0, 1)
    mix = clamp_keeping_nan(mix, 0, 1)
    b0, b1, b2, a1, a2 = crossover_coefficients(sr, crossover_hz)
    s1 = np.zeros(c, np.float32)
    s2 = np.zeros(c, np.float32)
    horn = rotor = F(0)
    out = np.empty_like(x)
    for k in range(frames):
        xk = x[k]
        gl, gr = pan_pair(sinf(horn) * depth)
        o = F(0.22) * sinf(HALF_PI + horn) + F(0.78)
        j = F(0.9) + sinf(rotor) * F(0.1)
        kk = ((gl + gr) * F(0.5)) * o
        y = b0 * xk + s1
        s1 = (b1 * xk - a1 * y) + s2
        s2 = b2 * xk - a2 * y
        horn_band = xk - y
        others = (horn_band * kk + y * j) * mix + xk * (F(1) - mix)
        row = others.copy()
        if c == 1:
            row[0] = (horn_band[0] * kk + j * y[0]) * mix + (F(1) - mix) * xk[0]
        else:
            row[0] = ((gl * horn_band[0]) * o + j * y[0]) * mix + (F(1) - mix) * xk[0]
            row[1] = (y[1] * j + (horn_band[1] * gr) * o) * mix + xk[1] * (F(1) - mix)
        out[k] = row
        horn = advance_phase(horn, horn_inc)
        rotor = advance_phase(rotor, rotor_inc)
    return out


def reference(kind, x, sr, params):
    if kind in MODULATED_DEFAULTS:
        return ref_modulated(x, sr, kind, **params)
    return {
        "delay": ref_delay,
        "ping_pong_delay": ref_ping_pong_delay,
        "tremolo": ref_tremolo,
        "pan": ref_pan,
        "auto_pan": ref_auto_pan,
        "stereo_width": ref_stereo_width,
        "rotary_speaker": ref_rotary_speaker,
    }[kind](x, sr, **params)
