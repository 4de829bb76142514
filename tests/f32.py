"""Float32 reference arithmetic for the tests: NumPy float32 for + - * /, and
the C library's single-precision functions (the ones the core calls) for the
transcendental ones, so references match bit for bit."""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _unary(name):
    fn = getattr(_libm, name)
    fn.argtypes = [ctypes.c_float]
    fn.restype = ctypes.c_float
    return fn


def _binary(name):
    fn = getattr(_libm, name)
    fn.argtypes = [ctypes.c_float, ctypes.c_float]
    fn.restype = ctypes.c_float
    return fn


_sinf, _cosf, _tanf, _tanhf, _expf, _sqrtf, _roundf = (
    _unary(n) for n in ("sinf", "cosf", "tanf", "tanhf", "expf", "sqrtf", "roundf")
)
_powf, _fmodf = _binary("powf"), _binary("fmodf")

F = np.float32


def _lift1(fn):
    def apply(x):
        a = np.asarray(x, dtype=np.float32)
        out = np.fromiter((fn(float(v)) for v in a.ravel()), dtype=np.float32, count=a.size)
        return out.reshape(a.shape) if a.shape else F(out[0])

    return apply


def _lift2(fn):
    def apply(x, y):
        a, b = np.broadcast_arrays(np.asarray(x, np.float32), np.asarray(y, np.float32))
        out = np.fromiter((fn(float(u), float(v)) for u, v in zip(a.ravel(), b.ravel())),
                          dtype=np.float32, count=a.size)
        return out.reshape(a.shape) if a.shape else F(out[0])

    return apply


sinf, cosf, tanf, tanhf, expf, sqrtf, roundf = map(_lift1, (_sinf, _cosf, _tanf, _tanhf, _expf, _sqrtf, _roundf))
powf, fmodf = _lift2(_powf), _lift2(_fmodf)


# The constants of the core, as the core spells them.
TWO_PI = F(6.2831855)
HALF_PI = F(1.5707964)
QUARTER_PI = F(0.7853982)


# Comparisons with the core's NaN behaviour (a comparison with NaN is false,
# so the order of the arguments decides which value a NaN yields). They take
# scalars or arrays (elementwise), compared in float32.
def max_of(a, b):
    """max(a, b): a unless a < b, so a NaN in a survives and a NaN in b does not."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return np.where(a < b, b, a).astype(np.float32)[()]


def min_of(a, b):
    """min(a, b): a unless b < a."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return np.where(b < a, b, a).astype(np.float32)[()]


def floor_keeping_nan(v, lo):
    """Below lo becomes lo; NaN stays NaN."""
    return max_of(v, lo)


def clamp_keeping_nan(v, lo, hi):
    """Below lo becomes lo, above hi becomes hi; NaN stays NaN (scalars)."""
    v, lo, hi = F(v), F(lo), F(hi)
    return lo if v < lo else hi if hi < v else v


def time_coefficient(ms, sr):
    """One-pole coefficient for a time in ms at sr Hz; below 0.001 ms counts as 0.001 ms."""
    ms = max_of(F(ms), F(0.001))
    return expf(F(-1) / ((ms * F(0.001)) * F(sr)))


def peak_step(u, e, attack, release):
    """Peak follower step on the rectified input u (arrays over channels):
    attack only while u rises strictly above the envelope e."""
    a = np.where(u > e, attack, release).astype(np.float32)
    return (F(1) - a) * u + a * e


def db_to_linear(db) -> np.float32:
    """10^(dB / 20) as the core computes it: powf(10, dB / 20)."""
    return powf(F(10), F(db) / F(20))


def assert_same_f32(actual, expected):
    """Bit-for-bit equality of float32 arrays; any NaN matches any NaN."""
    actual = np.asarray(actual)
    expected = np.asarray(expected, dtype=np.float32)
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    nan_a, nan_e = np.isnan(actual), np.isnan(expected)
    assert np.array_equal(nan_a, nan_e), f"NaN positions differ at {np.argwhere(nan_a != nan_e)[:5].tolist()}"
    bits_a = actual.view(np.uint32)[~nan_a]
    bits_e = expected.view(np.uint32)[~nan_e]
    bad = np.flatnonzero(bits_a != bits_e)
    assert bad.size == 0, (
        f"{bad.size} samples differ; first at flat index {bad[0]}: "
        f"{actual[~nan_a][bad[0]]!r} != {expected[~nan_e][bad[0]]!r}"
    )


def make_signal(frames: int, channels: int, seed: int = 1) -> np.ndarray:
    """Varied float32 material: sines of several levels, noise, a burst, silence,
    and a few special values (NaN, +-inf, -0, subnormal, huge)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None]
    freqs = 0.01 + 0.05 * np.arange(1, channels + 1)
    x = 0.8 * np.sin(t * freqs) + 0.05 * rng.standard_normal((frames, channels))
    x[frames // 3 : frames // 3 + frames // 8] *= 3.0  # a loud burst
    x[frames // 2 : frames // 2 + frames // 8] *= 1e-3  # a quiet passage
    x[frames - frames // 8 :] = 0.0  # a silent tail
    x = x.astype(np.float32)
    if frames >= 16:
        specials = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-40, 3e38], dtype=np.float32)
        x[5 : 5 + len(specials), 0] = specials
    return x
