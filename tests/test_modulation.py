"""Delay, modulation and stereo effects: bit-exact agreement with the float32
references of ref_modulation.py, closed-form responses, channel handling and
clean errors for delay lines that cannot exist (block and worker invariance:
test_invariance.py)."""

import numpy as np
import pytest

from _ondra_core import process_pipeline
from f32 import F, assert_same_f32, make_signal
from harness import run
from ref_modulation import crossover_coefficients, pan_pair, reference

NAN, INF = float("nan"), float("inf")
TYPES = ["delay", "ping_pong_delay", "chorus", "flanger", "vibrato", "tremolo", "pan", "auto_pan",
         "stereo_width", "rotary_speaker"]


def finite_signal(frames, channels, seed=1):
    """make_signal without its NaN, infinite and huge samples."""
    x = make_signal(frames, channels, seed)
    x[~np.isfinite(x) | (np.abs(x) > 10)] = 0.25
    return x


def impulse(frames, channels=1, channel=0, at=0):
    x = np.zeros((frames, channels), np.float32)
    x[at, channel] = 1.0
    return x


# (type, sample rate in Hz, parameters): defaults, ordinary settings, clamps,
# extremes and non-finite values.
CASES = [
    ("delay", 2000, {}),
    ("delay", 1000, {"delay_ms": 2.5, "mix": 0.7, "feedback": -0.9}),
    ("delay", 44100, {"delay_ms": 3.3, "mix": 2.0, "feedback": 5.0}),
    ("delay", 8000, {"delay_ms": 12.3, "mix": -1.0, "feedback": -5.0}),
    ("delay", 1000, {"delay_ms": 0.0, "feedback": 1.0, "mix": 1.0}),
    ("delay", 1000, {"delay_ms": -40.0}),
    ("delay", 3, {"delay_ms": 500.0}),
    ("delay", 1000, {"delay_ms": NAN, "mix": NAN, "feedback": NAN}),
    ("delay", 1000, {"delay_ms": -INF, "mix": INF, "feedback": -INF}),
    ("ping_pong_delay", 2000, {}),
    ("ping_pong_delay", 1000, {"delay_ms": 2.25, "feedback": 0.9, "mix": 0.5}),
    ("ping_pong_delay", 44100, {"delay_ms": 1.37, "feedback": -1.5, "mix": 1.5}),
    ("ping_pong_delay", 1000, {"delay_ms": 0.0, "feedback": 1.0}),
    ("ping_pong_delay", 1000, {"delay_ms": -INF, "mix": -2.0}),
    ("ping_pong_delay", 8000, {"delay_ms": NAN, "mix": NAN, "feedback": NAN}),
    ("ping_pong_delay", 7, {"delay_ms": 1000.0, "feedback": -1.0}),
    ("chorus", 8000, {}),
    ("chorus", 44100, {}),
    ("chorus", 8000, {"depth_ms": -6.0, "rate_hz": 40.0, "feedback": 0.8}),
    ("chorus", 8000, {"mix": 0.0}),
    ("chorus", 1000, {"delay_ms": 0.0, "depth_ms": 0.0}),
    ("chorus", 1000, {"delay_ms": -5.0, "depth_ms": 4.0, "rate_hz": 0.0}),
    ("chorus", 1000, {"depth_ms": NAN, "rate_hz": NAN, "mix": NAN, "feedback": NAN}),
    ("chorus", 1000, {"rate_hz": INF, "mix": 9.0, "feedback": -9.0}),
    ("chorus", 1000, {"rate_hz": 1e6, "depth_ms": 3.0, "delay_ms": NAN}),
    ("flanger", 8000, {}),
    ("flanger", 44100, {"feedback": -1.0, "depth_ms": 2.5, "rate_hz": 3.0}),
    ("flanger", 2000, {"delay_ms": 0.3, "depth_ms": -1.0, "rate_hz": -4.0}),
    ("vibrato", 8000, {}),
    ("vibrato", 8000, {"mix": 0.0, "feedback": 0.5}),
    ("vibrato", 3, {"delay_ms": 900.0, "depth_ms": 700.0, "rate_hz": 0.7}),
    ("tremolo", 44100, {}),
    ("tremolo", 1000, {"depth": 1.0, "rate_hz": 13.0}),
    ("tremolo", 1000, {"depth": 2.0, "rate_hz": -3.0}),
    ("tremolo", 1000, {"depth": -1.0}),
    ("tremolo", 1000, {"depth": NAN, "rate_hz": NAN}),
    ("tremolo", 1000, {"depth": 0.8, "rate_hz": 2500.0}),  # increment above 2 pi: phase grows
    ("tremolo", 1000, {"depth": 0.3, "rate_hz": INF}),
    ("pan", 1000, {}),
    ("pan", 1000, {"position": 0.3}),
    ("pan", 1000, {"position": -1.0}),
    ("pan", 1000, {"position": 1.0}),
    ("pan", 1000, {"position": 7.0}),
    ("pan", 1000, {"position": -INF}),
    ("pan", 1000, {"position": NAN}),
    ("auto_pan", 48000, {}),
    ("auto_pan", 1000, {"rate_hz": 3.0, "depth": 0.4}),
    ("auto_pan", 1000, {"rate_hz": 0.0, "depth": 3.0}),
    ("auto_pan", 1000, {"depth": 0.0}),
    ("auto_pan", 1000, {"rate_hz": 700.0, "depth": -2.0}),
    ("auto_pan", 1000, {"rate_hz": NAN, "depth": NAN}),
    ("auto_pan", 1000, {"rate_hz": NAN}),
    ("auto_pan", 1000, {"rate_hz": INF}),
    ("stereo_width", 1000, {}),
    ("stereo_width", 1000, {"width": 0.0}),
    ("stereo_width", 1000, {"width": 2.0}),
    ("stereo_width", 1000, {"width": 0.37}),
    ("stereo_width", 1000, {"width": -3.0}),
    ("stereo_width", 1000, {"width": INF}),
    ("stereo_width", 1000, {"width": NAN}),
    ("rotary_speaker", 44100, {}),
    ("rotary_speaker", 44100, {"crossover_hz": 440.0, "rate_hz": 6.5}),
    ("rotary_speaker", 8000, {"crossover_hz": 1234.5, "depth": 0.9, "mix": 0.8}),
    ("rotary_speaker", 1000, {"rate_hz": 7.0, "depth": 1.0, "mix": 1.0}),
    ("rotary_speaker", 1000, {"crossover_hz": 2.0, "mix": 0.0, "depth": 0.0}),
    ("rotary_speaker", 1000, {"crossover_hz": 1e6, "rate_hz": 0.0, "mix": 3.0, "depth": -1.0}),
    ("rotary_speaker", 8, {"crossover_hz": 300.0, "rate_hz": 0.01}),
    ("rotary_speaker", 1000, {"rate_hz": 4321.0}),  # several turns per sample
    ("rotary_speaker", 1000, {"crossover_hz": NAN, "rate_hz": NAN, "mix": NAN, "depth": NAN}),
    ("rotary_speaker", 1000, {"rate_hz": INF, "crossover_hz": -INF}),
]
CASE_IDS = [f"{kind}-{sr}-{params}" for kind, sr, params in CASES]


@pytest.mark.parametrize("kind, sr, params", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 5])
def test_matches_float32_reference(kind, sr, params, channels):
    x = make_signal(700, channels, seed=channels)
    assert_same_f32(run(x, {"type": kind, **params}, sr), reference(kind, x, sr, params))


@pytest.mark.parametrize("kind, sr, params", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("channels", [1, 2])
def test_matches_float32_reference_on_finite_material(kind, sr, params, channels):
    # Without NaN and infinite samples nothing gets stuck in a line, so every
    # later frame still carries information.
    x = finite_signal(900, channels, seed=40 + channels)
    x[300:330] = 0.0
    assert_same_f32(run(x, {"type": kind, **params}, sr), reference(kind, x, sr, params))


@pytest.mark.parametrize("kind", TYPES)
def test_zero_frames_and_untouched_input(kind):
    assert run(np.zeros((0, 3), np.float32), {"type": kind}, 1000).shape == (0, 3)
    x = make_signal(64, 2)
    before = x.copy()
    run(x, {"type": kind}, 1000)
    assert_same_f32(x, before)


# ---------------------------------------------------------------------------
# Delay


@pytest.mark.parametrize("delay_ms, length", [(2.5, 3), (2.4, 2), (7.0, 7), (0.0, 1), (-3.0, 1),
                                              (0.4, 1), (NAN, 1)])
@pytest.mark.parametrize("mix, feedback", [(0.3, 0.5), (1.0, -0.8), (0.25, 1.0), (0.6, -1.0)])
def test_delay_impulse_response(delay_ms, length, mix, feedback):
    frames = 40
    out = run(impulse(frames), {"type": "delay", "delay_ms": delay_ms, "mix": mix,
                                       "feedback": feedback}, 1000)[:, 0]
    expected = np.zeros(frames, np.float32)
    expected[0] = F(1) - F(mix)
    echo = F(1)
    for n in range(length, frames, length):
        expected[n] += F(mix) * echo
        echo = echo * F(feedback)
    assert_same_f32(out, expected)


@pytest.mark.parametrize("beyond, bound", [({"feedback": 3.0}, {"feedback": 1.0}),
                                           ({"feedback": -7.0}, {"feedback": -1.0}),
                                           ({"mix": 1.5}, {"mix": 1.0}),
                                           ({"mix": -0.5}, {"mix": 0.0})])
def test_delay_clamps_act_as_the_nearer_bound(beyond, bound):
    x = make_signal(600, 2)
    spec = {"type": "delay", "delay_ms": 9.0}
    assert_same_f32(run(x, {**spec, **beyond}, 1000), run(x, {**spec, **bound}, 1000))


def test_delay_mix_zero_is_identity_and_channels_stay_apart():
    x = finite_signal(500, 3)
    np.testing.assert_array_equal(run(x, {"type": "delay", "mix": 0.0}, 1000), x)
    only_middle = np.zeros_like(x)
    only_middle[:, 1] = x[:, 1]
    out = run(only_middle, {"type": "delay", "delay_ms": 3.0, "feedback": 0.9}, 1000)
    assert not out[:, [0, 2]].any()


# ---------------------------------------------------------------------------
# Ping-pong delay


def test_ping_pong_echoes_alternate_between_channels():
    mix, feedback, d = F(0.4), F(0.7), 6
    frames = 8 * d + 3
    out = run(impulse(frames, 2), {"type": "ping_pong_delay", "delay_ms": float(d),
                                         "mix": 0.4, "feedback": 0.7}, 1000)
    expected = np.zeros((frames, 2), np.float32)
    expected[0, 0] = F(1) - mix
    echo = F(1)
    for k in range(1, frames // d + 1):
        expected[k * d, k % 2] = mix * echo  # channel 1 first, then 0, 1, ...
        echo = echo * feedback
    assert_same_f32(out, expected)


def test_ping_pong_mono_is_a_plain_feedback_delay():
    x = finite_signal(800, 1)
    spec = {"mix": 0.45, "feedback": -0.6, "delay_ms": 13.0}
    np.testing.assert_array_equal(run(x, {"type": "ping_pong_delay", **spec}, 1000),
                                  run(x, {"type": "delay", **spec}, 1000))


def test_ping_pong_exchanges_only_channels_0_and_1():
    x = make_signal(600, 4, seed=5)
    spec = {"type": "ping_pong_delay", "delay_ms": 7.7, "feedback": 0.8}
    out = run(x, spec, 1000)
    assert_same_f32(out[:, :2], run(x[:, :2], spec, 1000))
    for ch in (2, 3):
        assert_same_f32(out[:, ch : ch + 1], run(x[:, ch : ch + 1], spec, 1000))


@pytest.mark.parametrize("kind, extra", [("ping_pong_delay", {"delay_ms": 2.25}),
                                         ("vibrato", {"delay_ms": 2.25, "depth_ms": 0.0})])
def test_fractional_delay_weights(kind, extra):
    # D = 2.25 samples: 0.75 of the sample two frames back, 0.25 of the one three back.
    out = run(impulse(12), {"type": kind, "mix": 1.0, "feedback": 0.0, **extra}, 1000)[:, 0]
    expected = np.zeros(12, np.float32)
    expected[2], expected[3] = 0.75, 0.25
    assert_same_f32(out, expected)


@pytest.mark.parametrize("delay_ms", [0.0, -9.0])
def test_ping_pong_shortest_delay_is_one_sample(delay_ms):
    out = run(impulse(6), {"type": "ping_pong_delay", "delay_ms": delay_ms, "mix": 1.0,
                                 "feedback": 0.5}, 1000)[:, 0]
    assert_same_f32(out, np.array([0, 1, 0.5, 0.25, 0.125, 0.0625], np.float32))


def test_ping_pong_defaults_delay_180_samples_at_1000_hz():
    frames = 3 * 184 + 10  # several turns of the 184-sample lines
    out = run(impulse(frames, 2), {"type": "ping_pong_delay"}, 1000)
    nonzero = [(int(n), int(c)) for n, c in np.argwhere(out != 0)]
    assert nonzero == [(0, 0), (180, 1), (360, 0), (540, 1)]
    assert out[540, 1] == F(0.3) * (F(0.55) * F(0.55))


# ---------------------------------------------------------------------------
# Chorus, flanger, vibrato


@pytest.mark.parametrize("kind, mix", [("chorus", 0.35), ("flanger", 0.45), ("chorus", 0.8)])
def test_zero_depth_is_a_fixed_delay(kind, mix):
    x = finite_signal(400, 2)
    out = run(x, {"type": kind, "depth_ms": 0.0, "delay_ms": 5.0, "feedback": 0.0, "mix": mix}, 1000)
    past = np.zeros_like(x)
    past[5:] = x[:-5]
    np.testing.assert_array_equal(out, F(mix) * past + (F(1) - F(mix)) * x)


@pytest.mark.parametrize("kind, base, depth, rate", [("chorus", 18, 7.5, 0.9),
                                                     ("flanger", 2.5, 1.8, 0.25),
                                                     ("vibrato", 5.5, 3.5, 5.0)])
def test_default_delays_at_1000_hz(kind, base, depth, rate):
    # With depth 0 an impulse comes back exactly `base` samples later.
    still = run(impulse(60), {"type": kind, "depth_ms": 0.0, "mix": 1.0, "feedback": 0.0}, 1000)[:, 0]
    whole, frac = int(base), F(base) - F(int(base))
    expected = np.zeros(60, np.float32)
    expected[whole] += F(1) - frac
    expected[whole + 1] += frac
    assert_same_f32(still, expected)
    # With the default depth, a ramp read back through the line shows the
    # swept delay itself: base + (sin(2 pi rate t) + 1) / 2 * depth samples
    # on a mono buffer, whose LFO starts at phase 0.
    frames = 400
    ramp = np.arange(frames, dtype=np.float32)[:, None]
    out = run(ramp, {"type": kind, "mix": 1.0, "feedback": 0.0}, 1000)[:, 0]
    t = np.arange(frames) / 1000.0
    swept = base + (np.sin(2 * np.pi * rate * t) + 1) * 0.5 * depth
    np.testing.assert_allclose((ramp[:, 0] - out)[40:], swept[40:], atol=1e-3)


def test_vibrato_ignores_mix_and_chorus_mix_zero_is_identity():
    x = finite_signal(500, 2)
    vib = run(x, {"type": "vibrato"}, 8000)
    assert_same_f32(run(x, {"type": "vibrato", "mix": 0.0}, 8000), vib)
    assert not np.array_equal(vib, x)
    for kind in ("chorus", "flanger"):
        np.testing.assert_array_equal(run(x, {"type": kind, "mix": 0.0}, 8000), x)


def test_lfo_phase_offsets_quarter_cycle_per_channel():
    # The same ramp on four channels, read back through the swept lines: the
    # delay of channel k follows an LFO k quarter cycles ahead of channel 0's.
    frames = 1000
    ramp = np.repeat(np.arange(frames, dtype=np.float32)[:, None], 4, axis=1)
    out = run(ramp, {"type": "vibrato", "rate_hz": 1.0, "depth_ms": 8.0, "delay_ms": 3.0}, 1000)
    delay = ramp[:, 0:1] - out  # ramp minus its delayed copy is the delay in samples
    t = np.arange(frames) / 1000.0
    for k in range(4):
        want = (np.sin(2 * np.pi * t + k * np.pi / 2) + 1) * 0.5 * 8.0 + 3.0
        np.testing.assert_allclose(delay[20:, k], want[20:], atol=1e-3)


# ---------------------------------------------------------------------------
# Tremolo


def test_tremolo_gain_curve():
    out = run(np.ones((1001, 5), np.float32), {"type": "tremolo"}, 1000, workers=3)
    assert (out == out[:, :1]).all(), "every channel receives the same gain"
    assert out[0, 0] == F(0.75)
    t = np.arange(1001) / 1000.0
    np.testing.assert_allclose(out[:, 0], 0.75 + 0.25 * np.sin(2 * np.pi * 5 * t), atol=1e-5)
    assert out.min() == pytest.approx(0.5, abs=1e-6) and out.max() == pytest.approx(1.0, abs=1e-6)


def test_tremolo_depth_zero_is_identity():
    x = make_signal(500, 3)
    assert_same_f32(run(x, {"type": "tremolo", "depth": 0.0}, 44100), x)


# ---------------------------------------------------------------------------
# Pan, auto-pan, stereo width


def test_pan_gains_at_the_ends_and_centre():
    assert pan_pair(F(0)) == (F(0.70710677), F(0.70710677))
    left, right = pan_pair(F(1))
    assert right == F(1) and left == pytest.approx(-4.4e-8, rel=0.01)
    assert pan_pair(F(-1)) == (F(1), F(0))


@pytest.mark.parametrize("position, gains", [(-1.0, (1.0, 0.0)), (-5.0, (1.0, 0.0)),
                                             (0.0, (0.70710677, 0.70710677)),
                                             (1.0, pan_pair(F(1))), (2.0, pan_pair(F(1)))])
def test_pan_positions(position, gains):
    x = finite_signal(300, 3)
    out = run(x, {"type": "pan", "position": position}, 1000)
    assert_same_f32(out, x * np.array([gains[0], gains[1], 1.0], np.float32))


def test_auto_pan_depth_zero_is_centre_pan_and_it_starts_centred():
    x = make_signal(400, 3)
    assert_same_f32(run(x, {"type": "auto_pan", "depth": 0.0}, 1000), run(x, {"type": "pan"}, 1000))
    ones = np.ones((250, 2), np.float32)
    out = run(ones, {"type": "auto_pan", "rate_hz": 1.0}, 1000)
    assert out[0, 0] == out[0, 1] == F(0.70710677)
    # A quarter cycle in: the pan is fully on channel 1.
    assert out[250 - 1, 1] == pytest.approx(1.0, abs=1e-4)
    assert out[250 - 1, 0] == pytest.approx(0.0, abs=1e-2)


@pytest.mark.parametrize("width, want", [
    (0.0, lambda l, r: ((l + r) * 0.5, (l + r) * 0.5)),
    (-2.0, lambda l, r: ((l + r) * 0.5, (l + r) * 0.5)),
    (1.0, lambda l, r: (l, r)),
    (2.0, lambda l, r: (1.5 * l - 0.5 * r, 1.5 * r - 0.5 * l)),
])
def test_stereo_width(width, want):
    x = finite_signal(300, 3)
    out = run(x, {"type": "stereo_width", "width": width}, 1000)
    left, right = want(x[:, 0].astype(np.float64), x[:, 1].astype(np.float64))
    np.testing.assert_allclose(out[:, 0], left, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(out[:, 1], right, rtol=1e-6, atol=1e-6)
    assert_same_f32(out[:, 2], x[:, 2])


@pytest.mark.parametrize("kind", ["pan", "auto_pan", "stereo_width"])
@pytest.mark.parametrize("params", [{}, {"position": 0.5, "depth": 0.5, "width": 2.0}])
def test_stereo_placement_leaves_mono_and_channels_beyond_1(kind, params):
    mono = make_signal(300, 1)
    assert_same_f32(run(mono, {"type": kind, **params}, 1000), mono)
    wide = make_signal(300, 5, seed=9)
    assert_same_f32(run(wide, {"type": kind, **params}, 1000)[:, 2:], wide[:, 2:])


# ---------------------------------------------------------------------------
# Rotary speaker


def test_rotary_first_frame_gains():
    # Frame 0: gl = gr = 0.70710677, o = 1, J = 0.9, so both channels give
    # 0.70710677 x (1 - b0) + 0.9 x b0 for a unit sample with mix 1.
    x = np.zeros((4, 3), np.float32)
    x[0] = 1.0
    out = run(x, {"type": "rotary_speaker", "mix": 1.0}, 1000)
    b0 = crossover_coefficients(1000, 900.0)[0]
    horn = F(1) - b0
    assert out[0, 0] == (F(0.70710677) * horn) * F(1) + F(0.9) * b0
    assert out[0, 1] == b0 * F(0.9) + (horn * F(0.70710677)) * F(1)
    assert out[0, 2] == (horn * ((F(0.70710677) + F(0.70710677)) * F(0.5))) + b0 * F(0.9)


def test_rotary_mix_zero_is_identity():
    x = finite_signal(500, 4)
    np.testing.assert_array_equal(run(x, {"type": "rotary_speaker", "mix": 0.0}, 44100), x)


@pytest.mark.parametrize("channels", [1, 2, 3])
def test_rotary_settles_to_rotor_level_on_dc(channels):
    sr, rate = 1000, 5.0
    frames = 1500
    x = np.full((frames, channels), 0.5, np.float32)
    out = run(x, {"type": "rotary_speaker", "mix": 1.0, "rate_hz": rate, "crossover_hz": 100.0}, sr)
    n = np.arange(frames)
    j = 0.9 + 0.1 * np.sin(2 * np.pi * 0.62 * rate * n / sr)
    for c in range(channels):
        np.testing.assert_allclose(out[300:, c], 0.5 * j[300:], atol=1e-4)


def test_rotary_crossover_is_a_butterworth_lowpass():
    # With mix 1, depth 0, and both oscillators nearly still at 0.01 Hz, the
    # mono output over the first frames is close to 0.70710677 x horn band +
    # 0.9 x rotor band; the rotor band is the second-order Butterworth lowpass.
    from scipy import signal

    sr, fc = 48000, 900.0
    b, a = signal.butter(2, fc / (sr / 2))
    b0, b1, b2, a1, a2 = (float(v) for v in crossover_coefficients(sr, fc))
    np.testing.assert_allclose([b0, b1, b2, a1, a2], [*b, a[1], a[2]], rtol=2e-5, atol=1e-7)
    x = finite_signal(400, 1)
    low = signal.lfilter(b, a, x[:, 0].astype(np.float64))
    out = run(x, {"type": "rotary_speaker", "mix": 1.0, "depth": 0.0, "rate_hz": 0.0}, sr)[:, 0]
    want = 0.70710677 * (x[:, 0] - low) + 0.9 * low
    np.testing.assert_allclose(out, want, atol=2e-4)


# ---------------------------------------------------------------------------
# Delay lines that cannot exist


SIZED = [("delay", "delay_ms"), ("ping_pong_delay", "delay_ms"), ("chorus", "delay_ms"),
         ("chorus", "depth_ms"), ("flanger", "depth_ms"), ("vibrato", "delay_ms")]


@pytest.mark.parametrize("kind, key", SIZED)
@pytest.mark.parametrize("value, error", [(INF, ValueError), (1e30, ValueError), (3.4e38, ValueError),
                                          (1e19, ValueError), (1e15, MemoryError)])
def test_impossible_delay_lines_raise_cleanly(kind, key, value, error):
    x = make_signal(64, 2)
    before = x.copy()
    with pytest.raises(error):
        process_pipeline(x, 1000, [{"type": "gain", "db": 6.0}, {"type": kind, key: value}])
    assert_same_f32(x, before)
    # The interpreter and the module stay usable.
    assert run(x, {"type": kind}, 1000).shape == x.shape


def test_negative_infinite_depth_and_too_many_channels_raise_cleanly():
    with pytest.raises(ValueError):
        run(np.zeros((4, 2), np.float32), {"type": "flanger", "depth_ms": -INF}, 1000)
    # Each line fits, all channels' lines together do not.
    with pytest.raises(ValueError):
        run(np.zeros((0, 2**30), np.float32), {"type": "delay", "delay_ms": 1e13}, 1000)
    with pytest.raises(MemoryError):
        run(np.zeros((0, 2**20), np.float32), {"type": "ping_pong_delay", "delay_ms": 1e9}, 48000)
