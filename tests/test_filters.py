"""Biquad filters, dynamic EQ, de-esser and phaser: bit for bit against the
float32 references of ref_filters.py, and against SciPy and closed forms
(the Cookbook's analytic responses, steady-state tone gains)."""

import math

import numpy as np
import pytest
from scipy import signal as sps

from f32 import F, assert_same_f32, make_signal
from harness import run
from ref_filters import (
    KINDS,
    dynamic_eq_final_gain_db,
    filter_coefficients,
    ref_deesser,
    ref_dynamic_eq,
    ref_filter,
    ref_phaser,
)

SR = 48000
NAN, INF = float("nan"), float("inf")
CAST_ERROR = "^Unable to cast Python instance of type "
ALL_TYPES = (*KINDS, "dynamic_eq", "deesser", "phaser")


def finite_signal(frames, channels, seed=0, level=0.5):
    """Sines and noise without special values (no NaN, inf or -0)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None]
    x = level * np.sin(t * (0.013 + 0.07 * np.arange(channels))) + 0.1 * level * rng.standard_normal(
        (frames, channels))
    x = x.astype(np.float32)
    x[x == 0] = 0.0  # no negative zeros
    return x


def tone(frequency_hz, amplitude, frames, sr=SR):
    return (amplitude * np.sin(2 * np.pi * frequency_hz * np.arange(frames) / sr)).astype(np.float32)[:, None]


def impulse_response(spec, frames=16384, sr=SR):
    x = np.zeros((frames, 1), np.float32)
    x[0, 0] = 1.0
    return run(x, spec, sr)[:, 0].astype(np.float64)


# --- bit-exact references -------------------------------------------------------

FILTER_KEYS = [
    {},
    {"stages": 3, "frequency_hz": 440, "q": 2.5, "gain_db": 9.0},
    {"stages": 2, "frequency_hz": 15000, "q": 0.3, "gain_db": -14.0, "slope": 0.4},
    {"frequency_hz": 2},
    {"frequency_hz": -50},
    {"frequency_hz": 1e9},
    {"frequency_hz": INF},
    {"frequency_hz": NAN},
    {"q": 0},
    {"q": -3.0},
    {"q": NAN},
    {"q": INF, "gain_db": 6},
    {"q": 1e-9, "gain_db": -6},
    {"slope": 0, "gain_db": -12.0},
    {"slope": 10.0, "gain_db": 24.0},  # negative shelf radicand
    {"slope": 1e30, "gain_db": -30.0},  # negative shelf radicand
    {"slope": 1.7, "gain_db": 3.0},
    {"slope": NAN, "gain_db": 5.0},
    {"slope": INF, "gain_db": 5.0},
    {"gain_db": NAN},
    {"gain_db": INF},
    {"gain_db": -400.0},
    {"gain_db": 1e30, "slope": 1.0},
    {"stages": 0},
    {"stages": -5},
    {"stages": True},
]
FILTER_CASES = [
    (kind, keys, sr)
    for kind in KINDS
    for keys, sr in [(k, SR) for k in FILTER_KEYS] + [({}, 8), ({"frequency_hz": 3}, 1), ({}, 22050)]
]


@pytest.mark.parametrize("index", range(len(FILTER_CASES)),
                         ids=[f"{k}-{p}-{sr}" for k, p, sr in FILTER_CASES])
def test_filter_matches_float32_reference(index):
    kind, keys, sr = FILTER_CASES[index]
    channels = 1 + index % 5
    x = make_signal(900, channels, seed=index)
    expected = ref_filter(x, sr, kind, **{k: (int(v) if k == "stages" else v) for k, v in keys.items()})
    assert_same_f32(run(x, {"type": kind, **keys}, sr), expected)


DYNAMIC_EQ_CASES = [
    ({}, 2048),
    ({}, 64),
    ({"threshold_db": -40.0, "cut_db": -12.0}, 1),
    ({"threshold_db": -30.0, "cut_db": 9.0, "q": 4.0, "frequency_hz": 900}, 37),
    ({"threshold_db": -20.0, "attack_ms": 0, "release_ms": -5}, 100),
    ({"threshold_db": -200.0}, 128),  # threshold below 1e-6
    ({"threshold_db": -1000.0, "cut_db": -3.0}, 50),  # threshold 0
    ({"threshold_db": NAN}, 64),
    ({"threshold_db": INF}, 64),
    ({"cut_db": NAN, "threshold_db": -30.0}, 64),
    ({"cut_db": 1e30, "threshold_db": -30.0}, 64),
    ({"q": 0, "frequency_hz": 1}, 200),
    ({"q": NAN, "frequency_hz": 1e9}, 200),
    ({"frequency_hz": NAN, "attack_ms": INF}, 333),
    ({"frequency_hz": -INF, "release_ms": 1e-9}, 333),
    ({"attack_ms": NAN, "release_ms": NAN, "threshold_db": -30.0}, 64),
]


@pytest.mark.parametrize("index", range(len(DYNAMIC_EQ_CASES)), ids=[str(c) for c in DYNAMIC_EQ_CASES])
def test_dynamic_eq_matches_float32_reference(index):
    keys, block_size = DYNAMIC_EQ_CASES[index]
    channels = 1 + index % 5
    x = make_signal(700, channels, seed=100 + index)
    out = run(x, {"type": "dynamic_eq", **keys}, block_size=block_size, workers=1 + index % 3)
    assert_same_f32(out, ref_dynamic_eq(x, SR, block_size, **keys))


@pytest.mark.parametrize("sr", [8, 1, 44100])
def test_dynamic_eq_reference_at_other_sample_rates(sr):
    x = make_signal(500, 2, seed=sr)
    keys = {"threshold_db": -30.0, "frequency_hz": 1000}
    assert_same_f32(run(x, {"type": "dynamic_eq", **keys}, sr, block_size=48),
                    ref_dynamic_eq(x, sr, 48, **keys))


DEESSER_CASES = [
    {},
    {"amount": 0.5, "threshold_db": -40.0},
    {"amount": 2.0, "ratio": 20.0, "frequency_hz": 3000},
    {"amount": -1.0},
    {"amount": NAN},
    {"ratio": 1.0},
    {"ratio": 0.2},
    {"ratio": NAN},
    {"ratio": INF, "threshold_db": -20.0},
    {"threshold_db": -1000.0, "amount": 0.25},  # threshold 0
    {"threshold_db": NAN},
    {"threshold_db": -INF},
    {"attack_ms": 0, "release_ms": -1.0},
    {"attack_ms": NAN},
    {"frequency_hz": 2},
    {"frequency_hz": 1e9},
    {"frequency_hz": NAN},
]


@pytest.mark.parametrize("index", range(len(DEESSER_CASES)), ids=[str(c) for c in DEESSER_CASES])
def test_deesser_matches_float32_reference(index):
    keys = DEESSER_CASES[index]
    channels = 1 + index % 5
    x = make_signal(900, channels, seed=200 + index)
    assert_same_f32(run(x, {"type": "deesser", **keys}), ref_deesser(x, SR, **keys))


PHASER_CASES = [
    ({}, SR),
    ({"stages": 1, "mix": 1.0, "feedback": 0.9}, SR),
    ({"stages": 7, "feedback": -0.7, "center_hz": 3000, "depth": 1.0, "rate_hz": 5.0}, SR),
    ({"stages": 0, "mix": 2.0, "feedback": 4.0}, SR),
    ({"stages": -3, "mix": -1.0, "feedback": -4.0}, SR),
    ({"center_hz": 10.0, "depth": 0.0}, SR),
    ({"center_hz": 1e9, "depth": 3.0, "rate_hz": 0}, SR),
    ({"rate_hz": -2.0, "depth": -1.0}, SR),
    ({"mix": NAN}, SR),
    ({"feedback": NAN}, SR),
    ({"center_hz": NAN}, SR),
    ({"center_hz": INF}, SR),
    ({"depth": NAN}, SR),
    ({"rate_hz": NAN}, SR),
    ({"rate_hz": 1e30}, SR),
    ({}, 100),  # 0.45 x sample rate below 80 Hz
    ({"center_hz": 500}, 8),
    ({}, 1),
]


@pytest.mark.parametrize("index", range(len(PHASER_CASES)), ids=[str(c) for c in PHASER_CASES])
def test_phaser_matches_float32_reference(index):
    keys, sr = PHASER_CASES[index]
    channels = 1 + index % 5
    x = make_signal(800, channels, seed=300 + index)
    out = run(x, {"type": "phaser", **keys}, sr, block_size=1 + 97 * index, workers=3)
    assert_same_f32(out, ref_phaser(x, sr, **{k: (int(v) if k == "stages" else v) for k, v in keys.items()}))


# --- keys: reading order, integer "stages" ---------------------------------------

KEY_ORDER = {
    **{kind: ["stages", "slope", "gain_db", "q", "frequency_hz"] for kind in KINDS},
    "dynamic_eq": ["release_ms", "attack_ms", "q", "cut_db", "threshold_db", "frequency_hz"],
    "deesser": ["amount", "release_ms", "attack_ms", "ratio", "threshold_db", "frequency_hz"],
    "phaser": ["stages", "mix", "feedback", "center_hz", "depth", "rate_hz"],
}


@pytest.mark.parametrize("type_name", ALL_TYPES)
def test_keys_are_read_in_order(type_name):
    """Every key holds an unusable value of its own class; the error names the
    class of the first key read, and removing it reveals the next."""
    spec = {"type": type_name, **{k: type(f"Bad_{k}", (), {})() for k in KEY_ORDER[type_name]}}
    seen = []
    while len(spec) > 1:
        with pytest.raises(RuntimeError, match=CAST_ERROR) as err:
            run(np.zeros((4, 2), np.float32), spec)
        key = str(err.value).split("Bad_", 1)[1].split("'", 1)[0]
        seen.append(key)
        del spec[key]
    assert seen == KEY_ORDER[type_name]


@pytest.mark.parametrize("type_name", [*KINDS, "phaser"])
def test_stages_is_an_integer_key(type_name):
    x = make_signal(300, 2, seed=5)
    base = {"type": type_name, "gain_db": 6.0}
    two = run(x, {**base, "stages": 2})
    assert_same_f32(run(x, {**base, "stages": np.int64(2)}), two)
    assert not np.array_equal(two, run(x, {**base, "stages": 1}), equal_nan=True)
    for bad in (2.0, np.float64(2.0), 2**31, "2", None):
        with pytest.raises(RuntimeError, match=CAST_ERROR):
            run(x, {**base, "stages": bad})
    one = run(x, {**base, "stages": 1})
    for low in (0, -1, -(2**31)):
        assert_same_f32(run(x, {**base, "stages": low}), one)


# --- biquads against the Cookbook's analytic responses and SciPy -----------------

def analytic_response(kind, f, f0, q, gain_db, slope, fs):
    """The Cookbook's analog prototype at the frequency the bilinear transform
    maps f (Hz) to, for a design at f0 (Hz)."""
    s = 1j * np.tan(np.pi * np.asarray(f) / fs) / np.tan(np.pi * f0 / fs)
    A = 10 ** (gain_db / 40)
    if kind in ("low_shelf", "high_shelf"):
        k = math.sqrt(A) * math.sqrt((A + 1 / A) * (1 / slope - 1) + 2)  # sqrt(A) / Q
    den = s * s + s / q + 1
    return {
        "lowpass": lambda: 1 / den,
        "highpass": lambda: s * s / den,
        "bandpass": lambda: (s / q) / den,
        "notch": lambda: (s * s + 1) / den,
        "peak_eq": lambda: (s * s + s * A / q + 1) / (s * s + s / (A * q) + 1),
        "low_shelf": lambda: A * (s * s + k * s + A) / (A * s * s + k * s + 1),
        "high_shelf": lambda: A * (A * s * s + k * s + 1) / (s * s + k * s + A),
    }[kind]()


RESPONSE_CASES = [
    ("lowpass", 1000.0, 0.70710677, 0.0, 1.0),
    ("lowpass", 8000.0, 3.0, 0.0, 1.0),
    ("highpass", 120.0, 0.70710677, 0.0, 1.0),
    ("highpass", 2500.0, 0.5, 0.0, 1.0),
    ("bandpass", 1200.0, 0.70710677, 0.0, 1.0),
    ("bandpass", 5000.0, 6.0, 0.0, 1.0),
    ("notch", 1200.0, 2.0, 0.0, 1.0),
    ("peak_eq", 1000.0, 1.0, 9.0, 1.0),
    ("peak_eq", 300.0, 4.0, -12.0, 1.0),
    ("low_shelf", 120.0, 0.70710677, 6.0, 1.0),
    ("low_shelf", 400.0, 0.70710677, -10.0, 0.5),
    ("high_shelf", 8000.0, 0.70710677, 6.0, 1.0),
    ("high_shelf", 3000.0, 0.70710677, 3.0, 2.0),
]


@pytest.mark.parametrize("kind, f0, q, gain_db, slope", RESPONSE_CASES)
def test_magnitude_response_matches_cookbook(kind, f0, q, gain_db, slope):
    freqs = np.array([f for f in (f0 / 8, f0 / 2, f0 * 0.8, f0, f0 * 1.25, f0 * 2, f0 * 5) if f < SR / 2])
    expected = np.abs(analytic_response(kind, freqs, f0, q, gain_db, slope, SR))
    # Coefficients of the float32 reference design, evaluated by SciPy.
    b0, b1, b2, a1, a2 = (float(c) for c in filter_coefficients(
        kind, SR, slope=slope, gain_db=gain_db, q=q, frequency_hz=f0))
    _, h = sps.freqz([b0, b1, b2], [1.0, a1, a2], worN=freqs, fs=SR)
    np.testing.assert_allclose(np.abs(h), expected, rtol=2e-3, atol=2e-4)
    # The core's own filter: the spectrum of its (decayed) impulse response.
    spec = {"type": kind, "frequency_hz": f0, "q": q, "gain_db": gain_db, "slope": slope}
    _, h_core = sps.freqz(impulse_response(spec), 1, worN=freqs, fs=SR)
    np.testing.assert_allclose(np.abs(h_core), expected, rtol=2e-3, atol=2e-4)


@pytest.mark.parametrize("stages", [1, 2, 3])
@pytest.mark.parametrize("kind, f0, q, gain_db, slope", RESPONSE_CASES[::2])
def test_filtered_signal_matches_scipy(kind, f0, q, gain_db, slope, stages):
    x = finite_signal(4000, 2, seed=stages)
    keys = {"frequency_hz": f0, "q": q, "gain_db": gain_db, "slope": slope}
    b0, b1, b2, a1, a2 = (float(c) for c in filter_coefficients(kind, SR, **keys))
    sos = np.tile([b0, b1, b2, 1.0, a1, a2], (stages, 1))
    expected = sps.sosfilt(sos, x.astype(np.float64), axis=0)
    out = run(x, {"type": kind, "stages": stages, **keys})
    np.testing.assert_allclose(out, expected, rtol=0, atol=5e-5 * np.max(np.abs(expected)))
    if stages == 1:
        np.testing.assert_allclose(out, sps.lfilter([b0, b1, b2], [1.0, a1, a2], x, axis=0), rtol=0,
                                   atol=5e-5 * np.max(np.abs(expected)))


@pytest.mark.parametrize("kind", KINDS)
def test_two_stages_square_the_response(kind):
    keys = {"frequency_hz": 900.0, "q": 1.5, "gain_db": 8.0}
    one = np.abs(np.fft.rfft(impulse_response({"type": kind, **keys})))
    two = np.abs(np.fft.rfft(impulse_response({"type": kind, "stages": 2, **keys})))
    np.testing.assert_allclose(two, one**2, rtol=1e-3, atol=1e-5 * np.max(one**2))


@pytest.mark.parametrize("kind", ["peak_eq", "low_shelf", "high_shelf"])
@pytest.mark.parametrize("keys", [{}, {"frequency_hz": 50, "q": 9.0, "slope": 0.3, "stages": 3},
                                  {"frequency_hz": 20000, "q": 0.01, "slope": 40.0}])
def test_zero_gain_passes_the_signal_bit_for_bit(kind, keys):
    x = finite_signal(2000, 3, seed=7, level=2.0)
    x[100:110, 1] = [1e-40, -1e-40, 1e38, -1e38, 1e-30, 5.0, -5.0, 1e-45, 0.0, 1.0]
    assert_same_f32(run(x, {"type": kind, "gain_db": 0.0, **keys}), x)


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass", "notch"])
def test_gain_and_slope_do_not_change_the_plain_kinds(kind):
    x = make_signal(800, 2, seed=3)
    plain = run(x, {"type": kind})
    for keys in ({"gain_db": 12.0}, {"slope": 3.0}, {"gain_db": -40.0, "slope": 0.0}, {"gain_db": NAN}):
        assert_same_f32(run(x, {"type": kind, **keys}), plain)


@pytest.mark.parametrize(
    "sr, requested, design",
    [
        (SR, 2.0, 5.0),
        (SR, -1e9, 5.0),
        (SR, 4.9999, 5.0),
        (SR, 30000.0, float(F(0.499) * F(SR))),
        (SR, 1e30, float(F(0.499) * F(SR))),
        (SR, INF, float(F(0.499) * F(SR))),
        (SR, NAN, float(F(0.499) * F(SR))),  # a NaN request lands on the upper limit
        (8, 1000.0, 5.0),
        (8, 1.0, 5.0),
        (8, NAN, 5.0),
        (10, 6.0, 5.0),
        (11, 6.0, float(F(0.499) * F(11))),
    ],
)
def test_frequency_clamp(sr, requested, design):
    x = finite_signal(400, 2, seed=11)
    for type_name in (*KINDS, "dynamic_eq", "deesser"):
        keys = {"gain_db": 6.0} if type_name in KINDS else {"threshold_db": -30.0}
        got = run(x, {"type": type_name, "frequency_hz": requested, **keys}, sr, block_size=64)
        want = run(x, {"type": type_name, "frequency_hz": design, **keys}, sr, block_size=64)
        assert_same_f32(got, want)


def test_lowpass_default_is_the_8000_hz_butterworth_section():
    x = finite_signal(600, 1, seed=2)
    explicit = {"type": "lowpass", "frequency_hz": 8000.0, "q": 0.70710677, "stages": 1}
    assert_same_f32(run(x, {"type": "lowpass"}), run(x, explicit))


@pytest.mark.parametrize("kind", ["low_shelf", "high_shelf"])
@pytest.mark.parametrize("slope, gain_db", [(10.0, 24.0), (3.0, -18.0), (1e30, 40.0), (INF, 12.0)])
def test_shelf_without_real_alpha_falls_back_to_slope_one(kind, slope, gain_db):
    A = 10 ** (gain_db / 40)
    assert (1 / slope - 1) * (1 / A + A) + 2 < 0  # the case in question
    spec = {"type": kind, "gain_db": gain_db, "frequency_hz": 300.0, "slope": slope}
    h = impulse_response(spec, frames=40000)
    assert np.all(np.isfinite(h))
    assert np.max(np.abs(h[-4000:])) < 1e-6 * np.max(np.abs(h))  # stable: it decays
    x = finite_signal(1500, 2, seed=4)
    out = run(x, spec)
    assert np.all(np.isfinite(out))
    assert_same_f32(out, run(x, {**spec, "slope": 1.0}))


# --- dynamic EQ -------------------------------------------------------------------

def test_dynamic_eq_below_threshold_passes_unchanged():
    x = finite_signal(3000, 3, seed=8, level=0.01)  # band envelope far below -24 dB
    for block_size in (1, 64, 4096):
        assert_same_f32(run(x, {"type": "dynamic_eq"}, block_size=block_size, workers=2), x)


def _fit_amplitude(y, frequency_hz, sr=SR):
    t = np.arange(len(y)) / sr
    basis = np.stack([np.sin(2 * np.pi * frequency_hz * t), np.cos(2 * np.pi * frequency_hz * t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y.astype(np.float64), rcond=None)
    return float(np.hypot(*coef))


@pytest.mark.parametrize("cut_db", [-12.0, 6.0])
@pytest.mark.parametrize("overshoot, share", [(0.9, 0.0), (1.5, 0.5), (2.0, 1.0), (3.0, 1.0)])
def test_dynamic_eq_gain_follows_the_overshoot(overshoot, share, cut_db):
    """One block over the whole buffer: a band tone whose envelope ends at
    `overshoot` times the threshold is cut by `share` of cut_db."""
    frames, f0 = 9600, 2800.0
    x = tone(f0, 0.5, frames)
    _, envelope = dynamic_eq_final_gain_db(x, SR)
    threshold_db = 20 * math.log10(float(envelope[-1, 0]) / overshoot)
    spec = {"type": "dynamic_eq", "cut_db": cut_db, "threshold_db": threshold_db}
    out = run(x, spec, block_size=frames)
    if share == 0.0:
        assert_same_f32(out, x)
        return
    tail = slice(frames // 2, None)
    gain_db = 20 * math.log10(_fit_amplitude(out[tail, 0], f0) / _fit_amplitude(x[tail, 0], f0))
    assert gain_db == pytest.approx(share * cut_db, abs=0.01)


@pytest.mark.parametrize("block_size", [1500, 1501, 10**6, 0])
def test_dynamic_eq_one_block_gets_one_gain(block_size):
    """With block_size >= frames the whole buffer goes through one peaking
    section, whose gain the envelope after the last frame decides."""
    x = finite_signal(1500, 3, seed=21, level=0.8)
    x[:, 0] += tone(500.0, 0.5, 1500)[:, 0]  # loud in the band
    x[:, 1] *= 0.02  # quiet everywhere
    keys = {"threshold_db": -20.0, "cut_db": -9.0, "q": 2.0, "frequency_hz": 500.0}
    gains, _ = dynamic_eq_final_gain_db(x, SR, **keys)
    out = run(x, {"type": "dynamic_eq", **keys}, block_size=block_size, workers=2)
    for ch, g in enumerate(gains):
        peak = {"type": "peak_eq", "gain_db": float(g), "q": 2.0, "frequency_hz": 500.0}
        assert_same_f32(out[:, ch], run(x[:, ch : ch + 1], peak)[:, 0])
    assert gains[0] != 0.0 and gains[1] == 0.0


def test_dynamic_eq_depends_on_block_size_but_not_on_workers():
    x = make_signal(2000, 4, seed=22)
    spec = {"type": "dynamic_eq", "threshold_db": -20.0}
    outputs = {}
    for block_size in (16, 256, 2048):
        outputs[block_size] = run(x, spec, block_size=block_size)
        for workers in (0, 2, 3, 8):
            assert_same_f32(run(x, spec, block_size=block_size, workers=workers), outputs[block_size])
    assert not np.array_equal(outputs[16], outputs[256], equal_nan=True)
    assert not np.array_equal(outputs[256], outputs[2048], equal_nan=True)


# --- de-esser ---------------------------------------------------------------------

def test_deesser_amount_zero_or_infinite_threshold_is_identity():
    x = make_signal(1500, 3, seed=30)
    x[20, 1] = np.inf  # an infinite envelope with no NaN before it
    for keys in ({}, {"threshold_db": -1000.0, "ratio": INF}, {"attack_ms": NAN}):
        assert_same_f32(run(x, {"type": "deesser", "amount": 0.0, **keys}), x)
    # Nothing exceeds an infinite threshold, not even an infinite envelope.
    assert_same_f32(run(x, {"type": "deesser", "threshold_db": INF, "attack_ms": 0}), x)


@pytest.mark.parametrize("keys", [{}, {"amount": 0.5}, {"ratio": 1.0, "threshold_db": -90.0}, {"ratio": 0.5}])
def test_deesser_passes_a_quiet_low_tone(keys):
    x = np.hstack([tone(100.0, 0.01, 4800), tone(150.0, 0.02, 4800)])
    assert_same_f32(run(x, {"type": "deesser", **keys}), x)


def test_deesser_turns_down_a_loud_high_tone():
    x = np.hstack([tone(9000.0, 0.5, 4800), tone(100.0, 0.5, 4800)])
    out = run(x, {"type": "deesser"})
    tail = slice(2400, None)
    assert _fit_amplitude(out[tail, 0], 9000.0) < 0.5 * _fit_amplitude(x[tail, 0], 9000.0)
    assert_same_f32(out[:, 1], x[:, 1])


def test_deesser_zero_threshold_gives_full_reduction():
    """Threshold 0: no reduction while the envelope is 0 (a silent start),
    then the full reduction, (1 - amount) * x."""
    x = finite_signal(600, 2, seed=31)
    x[:50] = 0.0
    out = run(x, {"type": "deesser", "threshold_db": -1000.0, "amount": 0.25})
    assert_same_f32(out[:50], x[:50])
    assert_same_f32(out[50:], x[50:] * F(0.75))


# --- phaser -------------------------------------------------------------------------

@pytest.mark.parametrize("keys", [{}, {"stages": 9, "feedback": -1.0, "rate_hz": 3.0}, {"mix": -2.0}])
def test_phaser_mix_zero_is_identity(keys):
    x = finite_signal(2500, 3, seed=40)
    assert_same_f32(run(x, {"type": "phaser", "mix": 0.0, **keys}), x)


def test_phaser_identical_channels_stay_identical():
    mono = make_signal(3000, 1, seed=41)
    x = np.repeat(mono, 3, axis=1)
    out = run(x, {"type": "phaser", "feedback": 0.6, "stages": 6}, block_size=333, workers=3)
    assert_same_f32(out[:, 1], out[:, 0])
    assert_same_f32(out[:, 2], out[:, 0])
    assert_same_f32(out[:, :1], run(mono, {"type": "phaser", "feedback": 0.6, "stages": 6}))


@pytest.mark.parametrize("type_name", ALL_TYPES)
def test_zero_frames_and_fresh_state_per_call(type_name):
    empty = np.zeros((0, 3), np.float32)
    assert run(empty, {"type": type_name}).shape == (0, 3)
    x = make_signal(300, 2, seed=60)
    first = run(x, {"type": type_name})
    assert_same_f32(run(x, {"type": type_name}), first)
