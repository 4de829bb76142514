"""Float32 references for the dynamics effects: NumPy float32 arithmetic and
the C library's powf/expf, vectorised over channels and looped over frames.
Each follows the per-sample recursion of its effect; the comparison helpers
keep the NaN behaviour of the core's max/min/clamp."""

from __future__ import annotations

import numpy as np

from f32 import F, clamp_keeping_nan, db_to_linear, expf, max_of, min_of, peak_step, powf, time_coefficient

ONE = F(1)












def _channels_state(x, value):
    return np.full(x.shape[1], value, dtype=np.float32)


def compressor(x, sr, threshold_db=-18.0, ratio=4.0, attack_ms=10.0, release_ms=80.0, makeup_db=0.0):
    thr = db_to_linear(threshold_db)
    r = max_of(F(ratio), ONE)[()]
    atk, rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    makeup = db_to_linear(makeup_db)
    env = _channels_state(x, 0)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i].copy()
        env = peak_step(np.abs(v), env, atk, rel)
        m = (env > thr) & (env > 0)
        if m.any():
            v[m] = v[m] * powf(env[m] / thr, ONE / r - ONE)
        out[i] = v * makeup
    return out


def expander(x, sr, threshold_db=-35.0, ratio=2.0, attack_ms=8.0, release_ms=80.0, makeup_db=0.0):
    thr = db_to_linear(threshold_db)
    r = max_of(F(ratio), ONE)[()]
    atk, rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    makeup = db_to_linear(makeup_db)
    env = _channels_state(x, 0)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i].copy()
        env = peak_step(np.abs(v), env, atk, rel)
        m = (env < thr) & (env > 0)
        if m.any():
            v[m] = v[m] * powf(env[m] / thr, r - ONE)
        out[i] = v * makeup
    return out


def upward_compression(x, sr, threshold_db=-42.0, ratio=2.0, attack_ms=12.0, release_ms=120.0,
                       max_gain_db=18.0):
    thr = db_to_linear(threshold_db)
    r = max_of(F(ratio), ONE)[()]
    atk, rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    cap = db_to_linear(max_gain_db)
    env = _channels_state(x, 0)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i].copy()
        env = peak_step(np.abs(v), env, atk, rel)
        m = (env > 0) & (env < thr)
        if m.any():
            g = powf(thr / max_of(env[m], F(1e-6)), (r - ONE) / r)
            v[m] = v[m] * min_of(g, cap)
        out[i] = v
    return out


def limiter(x, sr, ceiling_db=-1.0, attack_ms=1.0, release_ms=60.0):
    c = db_to_linear(ceiling_db)
    atk, rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    gain = _channels_state(x, 1)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i]
        u = np.abs(v)
        t = np.ones_like(u)
        m = (u > c) & (u > 0)
        t[m] = c / u[m]
        a = np.where(gain > t, atk, rel).astype(np.float32)
        gain = t * (ONE - a) + gain * a
        y = v * gain
        out[i] = min_of(max_of(-c, y), c)
    return out


def noise_gate(x, sr, threshold_db=-45.0, floor_db=-80.0, attack_ms=3.0, release_ms=60.0):
    thr = db_to_linear(threshold_db)
    floor = db_to_linear(floor_db)
    atk, rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    env = _channels_state(x, 0)
    gain = _channels_state(x, floor)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i]
        env = peak_step(np.abs(v), env, atk, rel)
        t = np.where(env >= thr, ONE, floor).astype(np.float32)
        b = np.where(t > gain, atk, rel).astype(np.float32)
        gain = (ONE - b) * t + b * gain
        out[i] = gain * v
    return out


def transient_shaper(x, sr, attack=0.7, sustain=0.2, attack_ms=18.0, release_ms=120.0):
    amount_a = clamp_keeping_nan(attack, -1, 2)
    amount_s = clamp_keeping_nan(sustain, -1, 2)
    rate = F(sr)
    fast_atk = expf(F(-1) / (rate * F(0.001)))
    fast_rel = expf(F(-1) / (F(0.012) * rate))
    slow_atk, slow_rel = time_coefficient(attack_ms, sr), time_coefficient(release_ms, sr)
    fast = _channels_state(x, 0)
    slow = _channels_state(x, 0)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        v = x[i]
        u = np.abs(v)
        a_fast = np.where(u > fast, fast_atk, fast_rel).astype(np.float32)
        a_slow = np.where(u > slow, slow_atk, slow_rel).astype(np.float32)
        fast = (ONE - a_fast) * u + a_fast * fast
        slow = (ONE - a_slow) * u + a_slow * slow
        d = (fast - slow) / max_of(fast, F(1e-6))
        g = (amount_a * max_of(d, F(0)) + ONE) - amount_s * min_of(d, F(0))
        g = min_of(max_of(g, F(0.15)), F(4))
        out[i] = g * v
    return out


REFERENCES = {
    "compressor": compressor,
    "upward_compression": upward_compression,
    "limiter": limiter,
    "expander": expander,
    "noise_gate": noise_gate,
    "transient_shaper": transient_shaper,
}
