"""Compressor, upward compressor, limiter, expander, noise gate and transient
shaper: bit-exact against the float32 references of ref_dynamics.py, the
static curves in decibels, clamps, the order keys are read in, and
independence between channels (block size and worker count:
test_invariance.py)."""


import numpy as np
import pytest

from _ondra_core import process_pipeline
from f32 import F, assert_same_f32, db_to_linear, make_signal
from harness import run
from ref_dynamics import REFERENCES

SR = 48000
NAN, INF = float("nan"), float("inf")
TYPES = list(REFERENCES)

# Keys in the order the factory reads them (the first failing read is the error).
READ_ORDER = {
    "compressor": ["makeup_db", "release_ms", "attack_ms", "ratio", "threshold_db"],
    "upward_compression": ["max_gain_db", "release_ms", "attack_ms", "ratio", "threshold_db"],
    "limiter": ["release_ms", "attack_ms", "ceiling_db"],
    "expander": ["makeup_db", "release_ms", "attack_ms", "ratio", "threshold_db"],
    "noise_gate": ["floor_db", "release_ms", "attack_ms", "threshold_db"],
    "transient_shaper": ["release_ms", "attack_ms", "sustain", "attack"],
}
RATIO_TYPES = ["compressor", "upward_compression", "expander"]


def varied(frames, channels, seed):
    """make_signal's material (with NaN/inf/huge samples in channel 0)."""
    return make_signal(frames, channels, seed)


def finite(frames, channels, seed):
    """The same material without the special values."""
    x = make_signal(frames, channels, seed)
    x[~np.isfinite(x) | (np.abs(x) > 1e3)] = 0.25
    return x


def quiet(frames, channels, seed):
    """Material around -60 dB with bursts to about -20 dB: exercises the
    thresholds of the expander, the gate and the upward compressor."""
    x = finite(frames, channels, seed) * F(1e-3)
    x[frames // 4 : frames // 4 + frames // 10] *= F(100)
    return x


def silence(frames, channels, seed):
    return np.zeros((frames, channels), np.float32)


SIGNALS = {"varied": varied, "finite": finite, "quiet": quiet, "silence": silence}

TIME_EXTREMES = [
    {"attack_ms": 0, "release_ms": -5},
    {"attack_ms": -INF, "release_ms": 1e-9},
    {"attack_ms": 1e30, "release_ms": 0.5},
    {"attack_ms": INF, "release_ms": 3},
    {"attack_ms": NAN},
    {"release_ms": NAN},
]

PARAMS = {
    "compressor": [
        {},
        {"threshold_db": -40, "ratio": 20, "attack_ms": 0.1, "release_ms": 5, "makeup_db": 6},
        {"ratio": 0.5},
        {"ratio": -INF, "makeup_db": -12},
        {"ratio": 1, "makeup_db": 3},
        {"ratio": INF, "threshold_db": -30},
        {"ratio": 1e30},
        {"ratio": NAN},
        {"threshold_db": -INF},
        {"threshold_db": INF},
        {"threshold_db": NAN},
        {"threshold_db": 1e30},
        {"threshold_db": -1e30},
        {"makeup_db": NAN},
        {"makeup_db": INF},
        {"makeup_db": -INF},
        *TIME_EXTREMES,
    ],
    "upward_compression": [
        {},
        {"threshold_db": -20, "ratio": 8, "attack_ms": 0.5, "release_ms": 10, "max_gain_db": 30},
        {"ratio": 0.25},
        {"ratio": 1, "max_gain_db": -6},
        {"max_gain_db": -12},
        {"max_gain_db": INF},
        {"max_gain_db": -INF},
        {"max_gain_db": NAN},
        {"ratio": INF},
        {"ratio": 1e30},
        {"ratio": NAN},
        {"threshold_db": INF},
        {"threshold_db": -INF},
        {"threshold_db": NAN},
        {"threshold_db": 40, "max_gain_db": 200},
        {"threshold_db": INF, "max_gain_db": INF},
        *TIME_EXTREMES,
    ],
    "limiter": [
        {},
        {"ceiling_db": -12, "attack_ms": 5, "release_ms": 200},
        {"ceiling_db": 6},
        {"ceiling_db": -INF},
        {"ceiling_db": INF},
        {"ceiling_db": NAN},
        {"ceiling_db": -1e30},
        {"ceiling_db": -800},
        *TIME_EXTREMES,
    ],
    "expander": [
        {},
        {"threshold_db": -20, "ratio": 4, "attack_ms": 0.2, "release_ms": 15, "makeup_db": -3},
        {"ratio": 0.5},
        {"ratio": -2, "makeup_db": 6},
        {"ratio": INF},
        {"ratio": 1e30},
        {"ratio": NAN},
        {"threshold_db": INF},
        {"threshold_db": -INF},
        {"threshold_db": NAN},
        {"makeup_db": NAN},
        {"makeup_db": 1e30},
        *TIME_EXTREMES,
    ],
    "noise_gate": [
        {},
        {"threshold_db": -20, "floor_db": -20, "attack_ms": 0.5, "release_ms": 10},
        {"floor_db": 6},
        {"floor_db": -INF},
        {"floor_db": INF},
        {"floor_db": NAN},
        {"threshold_db": -INF},
        {"threshold_db": INF},
        {"threshold_db": NAN},
        {"threshold_db": -1e30},
        *TIME_EXTREMES,
    ],
    "transient_shaper": [
        {},
        {"attack": 0, "sustain": 0},
        {"attack": 5, "sustain": -3},
        {"attack": -1, "sustain": 2, "attack_ms": 2, "release_ms": 400},
        {"attack": -INF, "sustain": INF},
        {"attack": NAN},
        {"sustain": NAN},
        {"attack": 2, "sustain": 2, "release_ms": 5},
        *TIME_EXTREMES,
    ],
}

CASES = [(kind, params) for kind in TYPES for params in PARAMS[kind]]


@pytest.mark.parametrize("kind, params", CASES, ids=[f"{k}-{p}" for k, p in CASES])
def test_matches_float32_reference(kind, params):
    # Rotate signal kinds and channel counts across cases so that each type
    # meets all of them without multiplying the run time.
    index = CASES.index((kind, params))
    channels = 1 + index % 5
    for name in ("varied", "finite", "quiet") if index % 2 else ("varied", "quiet", "silence"):
        x = SIGNALS[name](900, channels, seed=index)
        sr = (SR, 44100, 8000, 1)[index % 4] if name == "finite" else SR
        assert_same_f32(run(x, kind, sr, **params), REFERENCES[kind](x, sr, **params))


@pytest.mark.parametrize("kind", TYPES)
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 5])
def test_defaults_match_reference_for_every_channel_count(kind, channels):
    x = varied(1500, channels, seed=40 + channels)
    assert_same_f32(run(x, kind), REFERENCES[kind](x, SR))


@pytest.mark.parametrize("kind", TYPES)
def test_channels_are_independent(kind):
    """A loud channel does not change the gain of a quiet one."""
    n = 4000
    t = np.arange(n, dtype=np.float32)
    loud = (1.5 * np.sin(t * 0.03)).astype(np.float32)
    soft = (0.002 * np.sin(t * 0.011)).astype(np.float32)
    soft[n // 2 :] *= 200
    x = np.stack([loud, soft, loud[::-1], soft[::-1]], axis=1)
    out = run(x, kind, workers=3)
    for ch in range(4):
        assert_same_f32(out[:, ch], run(np.ascontiguousarray(x[:, ch : ch + 1]), kind)[:, 0])


def constant(value, frames=24000, channels=1):
    return np.full((frames, channels), value, dtype=np.float32)


def settled_gain_db(kind, level_db, **params):
    x = constant(db_to_linear(level_db))
    out = run(x, kind, **params)
    return 20 * np.log10(float(out[-1, 0]) / float(x[-1, 0]))


@pytest.mark.parametrize(
    "kind, level_db, gain_db",
    [
        ("compressor", 0, -13.5),  # 18 dB over the threshold comes out 4.5 dB over
        ("compressor", -18, 0.0),  # at the threshold: no reduction
        ("compressor", -30, 0.0),
        ("expander", -40, -5.0),  # 5 dB under the threshold comes out 10 dB under
        ("expander", -35, 0.0),
        ("expander", -20, 0.0),
        ("upward_compression", -50, 4.0),
        ("upward_compression", -60, 9.0),
        ("upward_compression", -90, 18.0),  # capped: 24 dB by the curve
        ("upward_compression", -42, 0.0),
        ("upward_compression", -20, 0.0),
    ],
)
def test_settled_static_curve_with_defaults(kind, level_db, gain_db):
    assert settled_gain_db(kind, level_db) == pytest.approx(gain_db, abs=2e-3)


def test_compressor_defaults_settle_constant_one_at_minus_13_5_db():
    out = run(constant(1.0), "compressor")
    assert out[-1, 0] == pytest.approx(10 ** (-13.5 / 20), rel=2e-5)


@pytest.mark.parametrize(
    "kind, params, level_db, gain_db",
    [
        ("compressor", {"makeup_db": 6}, -30, 6.0),  # makeup applies below the threshold too
        ("compressor", {"ratio": 2, "threshold_db": -10}, 0, -5.0),
        ("expander", {"ratio": 3, "makeup_db": -2}, -45, -22.0),
        ("upward_compression", {"max_gain_db": -6}, -50, -6.0),  # a negative cap attenuates
        ("upward_compression", {"ratio": 4, "max_gain_db": 100}, -62, 15.0),
    ],
)
def test_settled_static_curve_with_parameters(kind, params, level_db, gain_db):
    assert settled_gain_db(kind, level_db, **params) == pytest.approx(gain_db, abs=2e-3)


@pytest.mark.parametrize("kind", RATIO_TYPES)
@pytest.mark.parametrize("ratio", [0.5, 0, -3, -INF, 0.999])
def test_ratios_below_one_act_as_one(kind, ratio):
    x = varied(800, 2, seed=7)
    assert_same_f32(run(x, kind, ratio=ratio), run(x, kind, ratio=1.0))


@pytest.mark.parametrize("kind", ["compressor", "expander"])
def test_ratio_one_applies_makeup_only(kind):
    x = finite(800, 2, seed=8)
    assert_same_f32(run(x, kind, ratio=1, makeup_db=4), x * db_to_linear(4))


def test_upward_ratio_one_leaves_the_signal_unchanged():
    x = quiet(800, 2, seed=9)
    assert_same_f32(run(x, "upward_compression", ratio=1), x)


@pytest.mark.parametrize("kind", TYPES)
@pytest.mark.parametrize("key", ["attack_ms", "release_ms"])
@pytest.mark.parametrize("ms", [0, -1, -INF, 1e-6])
def test_times_below_a_microsecond_act_as_one(kind, key, ms):
    x = varied(600, 2, seed=11)
    assert_same_f32(run(x, kind, **{key: ms}), run(x, kind, **{key: 0.001}))


@pytest.mark.parametrize("kind", TYPES)
def test_time_coefficients_over_many_times_and_rates(kind, rng):
    """The attack and release coefficients, swept over times and sample rates,
    on a few samples that make every coefficient show in the output."""
    x = np.array([[0.0, 4.0], [0.9, 0.01], [2.5, 0.3], [0.2, 0.0], [1e-3, 0.5]], np.float32)
    times = np.exp(rng.uniform(np.log(1e-3), np.log(2e3), size=(40, 2)))
    rates = rng.choice([1, 7, 8000, 22050, 44100, 48000, 96000, 192000], size=40)
    for (attack_ms, release_ms), sr in zip(times, rates):
        params = {"attack_ms": float(attack_ms), "release_ms": float(release_ms)}
        assert_same_f32(run(x, kind, int(sr), **params), REFERENCES[kind](x, int(sr), **params))


def test_zero_attack_makes_the_envelope_jump():
    """With a 0.001 ms attack the compressor reacts fully within one sample."""
    x = np.array([[0.0], [1.0], [1.0]], np.float32)
    out = run(x, "compressor", attack_ms=0, ratio=INF, threshold_db=-6.0206)
    assert out[1, 0] == pytest.approx(float(db_to_linear(-6.0206)), rel=1e-6)


@pytest.mark.parametrize(
    "kind, params",
    [
        ("limiter", {}),
        ("limiter", {"ceiling_db": -20, "attack_ms": 50, "release_ms": 0}),
        ("limiter", {"ceiling_db": 3, "attack_ms": INF, "release_ms": INF}),
        ("limiter", {"attack_ms": NAN}),
        ("limiter", {"ceiling_db": -300}),
    ],
)
def test_limiter_never_exceeds_the_ceiling(kind, params, rng):
    ceiling = db_to_linear(params.get("ceiling_db", -1.0))
    x = (rng.standard_normal((3000, 3)) * np.array([0.5, 4.0, 1e30])).astype(np.float32)
    x[100:120, 0] = [np.nan, np.inf, -np.inf, 3e38, -3e38] * 4
    x[500:700, 1] = 0.0
    out = run(x, kind, **params)
    assert np.all(np.abs(out) <= ceiling)


def test_limiter_settles_amplitude_two_at_ceiling():
    ceiling = db_to_linear(-1)
    x = constant(2.0, frames=9600)
    x[1::2] = -2.0
    out = run(x, "limiter")
    assert out[0, 0] == ceiling  # the first loud sample meets gain 1 and is clamped
    gain = out[-100:, 0] / x[-100:, 0]
    np.testing.assert_allclose(gain, 0.4456, atol=5e-4)
    np.testing.assert_allclose(np.abs(out[-100:, 0]), ceiling, rtol=1e-6)


def test_limiter_passes_a_signal_below_the_ceiling_unchanged():
    x = finite(2000, 2, seed=3)
    x = x / np.max(np.abs(x)) * F(0.89)
    assert_same_f32(run(x, "limiter"), x)


def test_limiter_releases_slowly_after_a_loud_passage():
    x = constant(0.5, frames=48000)
    x[:960] = 4.0
    out = run(x, "limiter")
    assert out[961, 0] < 0.5 * 0.3  # still attenuated right after the loud part
    assert np.all(np.diff(out[961:, 0]) >= 0)  # then rising with the release
    assert out[-1, 0] == pytest.approx(0.5, rel=1e-3)  # recovered after 980 ms (60 ms release)


def gate_gain(x, **params):
    return run(x, "noise_gate", **params)[:, 0] / x[:, 0]


def test_gate_starts_closed_and_opens_with_the_attack():
    floor = float(db_to_linear(-80))
    gain = gate_gain(constant(0.5, frames=4800))
    # The envelope starts at 0 and needs two samples to reach the -45 dB threshold.
    assert gain[0] == pytest.approx(floor, rel=1e-6)
    opened = int(np.argmax(gain > 2 * floor))
    assert 1 <= opened <= 2
    assert np.all(np.diff(gain) >= 0)
    # A 3 ms attack at 48 kHz: after 144 samples 1 - 1/e of the way to unity gain.
    assert gain[opened + 143] == pytest.approx(1 - np.exp(-1), abs=2e-3)
    # float32 stalls the one-pole step within a few ulps of its target.
    assert gain[-1] == pytest.approx(1.0, abs=1e-5)


def test_gate_settles_at_the_floor_below_the_threshold_and_closes_with_the_release():
    # The envelope needs about 270 ms to fall under the threshold, the gain
    # about 550 ms more to reach the floor (both with the 60 ms release).
    x = constant(0.5, frames=96000)
    x[4800:] = float(db_to_linear(-60))
    gain = gate_gain(x)
    assert gain[4799] == pytest.approx(1.0, abs=1e-5)
    assert np.all(np.diff(gain[4800:]) <= 0)
    assert gain[-1] == pytest.approx(float(db_to_linear(-80)), rel=1e-3)
    below = gate_gain(constant(float(db_to_linear(-50)), frames=24000), floor_db=-30)
    np.testing.assert_allclose(below, float(db_to_linear(-30)), rtol=1e-6)


@pytest.mark.parametrize(
    "kind, extra",
    [
        ("compressor", {}),
        ("upward_compression", {"max_gain_db": -6}),  # the cap would attenuate below the threshold
        ("expander", {}),
        ("noise_gate", {}),
        ("limiter", {}),
    ],
)
def test_threshold_comparisons_at_the_exact_level(kind, extra):
    """At a sample rate of 1 Hz a 1 ms time gives a coefficient of exactly 0, so
    the envelope (and the limiter's gain) follows |x| exactly: the comparisons
    at the threshold show."""
    key = "ceiling_db" if kind == "limiter" else "threshold_db"
    params = {key: -20, "attack_ms": 1, "release_ms": 1, **extra}
    level = db_to_linear(-20)
    below = np.nextafter(level, F(0))
    above = np.nextafter(level, F(1))
    x = np.array([[level], [-level], [below], [above], [level]], np.float32)
    out = run(x, kind, sr=1, **params)
    assert_same_f32(out, REFERENCES[kind](x, 1, **params))
    # At the level itself: no gain change, and the gate is open.
    assert_same_f32(out[[0, 1, 4], 0], x[[0, 1, 4], 0])
    if kind == "noise_gate":
        assert out[2, 0] == below * db_to_linear(-80)
    if kind == "upward_compression":  # only strictly below the threshold is the cap applied
        assert out[2, 0] == below * db_to_linear(-6)


@pytest.mark.parametrize(
    "params",
    [{}, {"attack": 2, "sustain": 2}, {"attack": -1, "sustain": -1}, {"attack": 2, "sustain": -1,
     "attack_ms": 0, "release_ms": 1e4}, {"attack": -INF, "sustain": INF, "release_ms": 1}],
)
def test_transient_shaper_gain_stays_within_bounds(params, rng):
    n = 6000
    env = np.exp(-np.arange(n) % 1500 / 80.0)  # plucks decaying faster than the slow release
    x = (env[:, None] * rng.standard_normal((n, 2)) + 1e-3).astype(np.float32)
    gain = run(x, "transient_shaper", **params) / x
    assert np.all(gain >= 0.15 * (1 - 1e-6)) and np.all(gain <= 4 * (1 + 1e-6))
    if params.get("sustain", 0.2) == 2 and params.get("attack_ms") is None:
        assert gain.max() > 3.9  # the tails reach the cap


def test_transient_shaper_with_zero_amounts_is_the_identity():
    x = finite(3000, 3, seed=5)
    assert_same_f32(run(x, "transient_shaper", attack=0, sustain=0), x)


@pytest.mark.parametrize("attack, sustain, as_attack, as_sustain", [(5, -3, 2, -1), (-7, 9, -1, 2)])
def test_transient_shaper_amounts_are_clamped(attack, sustain, as_attack, as_sustain):
    x = varied(800, 2, seed=6)
    assert_same_f32(run(x, "transient_shaper", attack=attack, sustain=sustain),
                    run(x, "transient_shaper", attack=as_attack, sustain=as_sustain))


def test_transient_shaper_settles_to_unity_on_dc():
    out = run(constant(0.3, frames=48000), "transient_shaper")
    # Both followers stall a few ulps short of the input, each at its own distance.
    assert out[-1, 0] == pytest.approx(0.3, rel=1e-4)


@pytest.mark.parametrize("kind", TYPES)
def test_silence_stays_silence(kind):
    x = np.zeros((500, 2), np.float32)
    assert_same_f32(run(x, kind), x)


@pytest.mark.parametrize("kind", TYPES)
def test_keys_are_read_in_order(kind):
    keys = READ_ORDER[kind]
    for first in range(len(keys)):
        # Every key from `first` on holds an unconvertible object named after it.
        spec = {"type": kind, **{k: type(f"Key_{k}", (), {})() for k in keys[first:]}}
        with pytest.raises(RuntimeError, match=f"^Unable to cast .*Key_{keys[first]}'"):
            process_pipeline(np.zeros((4, 2), np.float32), SR, [spec])


@pytest.mark.parametrize(
    "spec, inputs, outputs",
    [
        # A NaN sample leaves the limiter's clamp as -ceiling; the gain is untouched.
        ({"type": "limiter"}, [0.5, np.nan, 0.5], [0.5, -float(db_to_linear(-1)), 0.5]),
        # The first sample over the ceiling meets gain 1 and is clamped exactly.
        ({"type": "limiter", "ceiling_db": -6}, [-3.0], [-float(db_to_linear(-6))]),
        # After a NaN the envelope stays NaN and only the makeup gain applies.
        ({"type": "compressor", "makeup_db": 20}, [np.nan, 5.0, -0.25], [np.nan, 50.0, -2.5]),
        # An infinite ratio makes the upward exponent inf/inf.
        ({"type": "upward_compression", "ratio": INF}, [0.001, 0.001], [np.nan, np.nan]),
        ({"type": "upward_compression", "ratio": INF}, [0.0, 10.0], [0.0, 10.0]),  # silence, above
    ],
)
def test_documented_values(spec, inputs, outputs):
    x = np.array(inputs, dtype=np.float32)[:, None]
    assert_same_f32(process_pipeline(x, SR, [spec])[:, 0], np.array(outputs, dtype=np.float32))
