"""ondra._native.Stream.set: a live parameter change. The effect built from the
new values takes over the running state of the old one at the first frame of
the next chunk: the result does not depend on how the frames before and after
the change are chunked, nothing is reset (checked against SciPy and closed
forms that carry the state), a change to the same values is invisible, and a
refused change leaves the stream as it was."""

import math

import numpy as np
import pytest
from scipy.signal import sosfilt

from harness import refusal_while_busy
from ondra._native import Stream, effect_catalog
from ref_filters import filter_coefficients

RATE = 48000
BLOCK = 64
CHANNELS = 3
FRAMES = 3072
AT = 1536  # the frame of the change: a whole number of blocks

# (spec before, spec after) for every type, changing what matters for it,
# with the keys that size state (stages, delay_ms, depth_ms) both ways.
CHANGES = [
    pytest.param({"type": "gain", "db": -6.0}, {"type": "gain", "db": 3.0}, id="gain"),
    pytest.param({"type": "clip", "threshold": 0.5}, {"type": "clip", "threshold": 0.2}, id="clip"),
    pytest.param({"type": "distortion", "drive": 2.0}, {"type": "distortion", "drive": 6.0}, id="distortion"),
    pytest.param({"type": "tremolo", "rate_hz": 5.0}, {"type": "tremolo", "rate_hz": 2.0, "depth": 0.9},
                 id="tremolo"),
    pytest.param({"type": "delay", "delay_ms": 10.0, "feedback": 0.5},
                 {"type": "delay", "delay_ms": 4.0, "feedback": -0.3, "mix": 0.6}, id="delay-shorter"),
    pytest.param({"type": "delay", "delay_ms": 10.0, "feedback": 0.5},
                 {"type": "delay", "delay_ms": 25.0, "feedback": 0.5}, id="delay-longer"),
    pytest.param({"type": "ping_pong_delay", "delay_ms": 10.0},
                 {"type": "ping_pong_delay", "delay_ms": 3.3, "feedback": 0.8}, id="ping_pong_delay-shorter"),
    pytest.param({"type": "ping_pong_delay", "delay_ms": 3.3},
                 {"type": "ping_pong_delay", "delay_ms": 17.7}, id="ping_pong_delay-longer"),
    pytest.param({"type": "chorus"}, {"type": "chorus", "delay_ms": 8.0, "depth_ms": 2.0, "rate_hz": 3.0},
                 id="chorus"),
    pytest.param({"type": "flanger"}, {"type": "flanger", "depth_ms": 4.0, "delay_ms": 6.0, "feedback": -0.6},
                 id="flanger"),
    pytest.param({"type": "vibrato"}, {"type": "vibrato", "rate_hz": 2.0, "depth_ms": -1.0, "delay_ms": 2.0},
                 id="vibrato"),
    pytest.param({"type": "auto_pan", "rate_hz": 3.0}, {"type": "auto_pan", "rate_hz": 7.0, "depth": 0.4},
                 id="auto_pan"),
    pytest.param({"type": "phaser"}, {"type": "phaser", "stages": 8, "rate_hz": 4.0, "feedback": 0.7},
                 id="phaser-more-stages"),
    pytest.param({"type": "phaser", "stages": 6, "rate_hz": 2.0}, {"type": "phaser", "stages": 2},
                 id="phaser-fewer-stages"),
    pytest.param({"type": "dynamic_eq", "threshold_db": -30.0},
                 {"type": "dynamic_eq", "threshold_db": -20.0, "frequency_hz": 900.0, "q": 3.0, "cut_db": -12.0},
                 id="dynamic_eq"),
    pytest.param({"type": "rotary_speaker"}, {"type": "rotary_speaker", "rate_hz": 6.0, "crossover_hz": 300.0},
                 id="rotary_speaker"),
    pytest.param({"type": "lowpass", "frequency_hz": 1000.0},
                 {"type": "lowpass", "frequency_hz": 3000.0, "q": 2.0, "stages": 3}, id="lowpass"),
    pytest.param({"type": "highpass", "frequency_hz": 500.0, "stages": 3},
                 {"type": "highpass", "frequency_hz": 200.0, "stages": 1}, id="highpass"),
    pytest.param({"type": "bandpass", "q": 2.0}, {"type": "bandpass", "frequency_hz": 800.0, "q": 0.5},
                 id="bandpass"),
    pytest.param({"type": "notch", "frequency_hz": 1000.0},
                 {"type": "notch", "frequency_hz": 2000.0, "stages": 2}, id="notch"),
    pytest.param({"type": "peak_eq", "gain_db": -9.0}, {"type": "peak_eq", "gain_db": 6.0, "q": 3.0},
                 id="peak_eq"),
    pytest.param({"type": "low_shelf", "gain_db": 6.0, "frequency_hz": 200.0},
                 {"type": "low_shelf", "gain_db": -6.0, "slope": 0.5, "frequency_hz": 400.0}, id="low_shelf"),
    pytest.param({"type": "high_shelf", "gain_db": -6.0, "frequency_hz": 4000.0},
                 {"type": "high_shelf", "gain_db": 9.0, "stages": 2}, id="high_shelf"),
    pytest.param({"type": "compressor", "threshold_db": -30.0},
                 {"type": "compressor", "threshold_db": -20.0, "ratio": 10.0, "attack_ms": 1.0}, id="compressor"),
    pytest.param({"type": "upward_compression"},
                 {"type": "upward_compression", "threshold_db": -20.0, "release_ms": 30.0},
                 id="upward_compression"),
    pytest.param({"type": "limiter", "ceiling_db": -6.0}, {"type": "limiter", "ceiling_db": -3.0,
                                                            "release_ms": 5.0}, id="limiter"),
    pytest.param({"type": "expander", "threshold_db": -10.0}, {"type": "expander", "threshold_db": -6.0,
                                                                "ratio": 4.0}, id="expander"),
    pytest.param({"type": "noise_gate", "threshold_db": -12.0},
                 {"type": "noise_gate", "threshold_db": -6.0, "floor_db": -20.0}, id="noise_gate"),
    pytest.param({"type": "deesser", "threshold_db": -40.0},
                 {"type": "deesser", "threshold_db": -30.0, "frequency_hz": 3000.0}, id="deesser"),
    pytest.param({"type": "transient_shaper"}, {"type": "transient_shaper", "attack": 2.0, "attack_ms": 5.0},
                 id="transient_shaper"),
    pytest.param({"type": "pan", "position": -0.5}, {"type": "pan", "position": 0.8}, id="pan"),
    pytest.param({"type": "stereo_width", "width": 0.5}, {"type": "stereo_width", "width": 1.8},
                 id="stereo_width"),
    # The look-ahead fixes the latency, so a change keeps it.
    pytest.param({"type": "true_peak_limiter", "ceiling_db": -6.0},
                 {"type": "true_peak_limiter", "ceiling_db": -3.0, "release_ms": 20.0}, id="true_peak_limiter"),
    pytest.param({"type": "reverb", "decay_s": 0.5}, {"type": "reverb", "decay_s": 2.0, "damping": 0.8, "mix": 0.5},
                 id="reverb"),
    pytest.param({"type": "convolution", "ir": np.linspace(1.0, 0.0, 300, dtype=np.float32)},
                 {"type": "convolution", "ir": np.linspace(1.0, 0.0, 300, dtype=np.float32), "gain_db": -6.0,
                  "mix": 0.5}, id="convolution"),
]
STATELESS = {"gain", "clip", "distortion", "pan", "stereo_width"}

# The chain around the changed effect (index 1), so the index is not trivially 0.
BEFORE, AFTER = {"type": "gain", "db": -1.0}, {"type": "gain", "db": 1.0}

# Chunk sizes before and after the change, cycled; dynamic_eq sets its band
# once per block, so its chunks are whole blocks.
PLANS = [([AT], [FRAMES]), ([1, 7, 64, 300], [13, 1, 1000]), ([257], [2, 3])]
BLOCK_PLANS = [([AT], [FRAMES]), ([BLOCK, 3 * BLOCK], [2 * BLOCK, BLOCK]), ([8 * BLOCK], [BLOCK])]


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_bits_equal(actual, expected):
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def signal(frames=FRAMES, channels=CHANNELS, seed=11):
    """Noise over a sine, without gaps, so every effect has live state at the change."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None] / RATE
    x = 0.3 * rng.standard_normal((frames, channels)) + 0.4 * np.sin(2 * np.pi * 220.0 * t + np.arange(channels))
    return x.astype(np.float32)


def pieces(x, sizes):
    """x cut into chunks whose sizes cycle through `sizes`."""
    out, start, i = [], 0, 0
    while start < len(x):
        n = sizes[i % len(sizes)]
        out.append(x[start:start + n])
        start, i = start + n, i + 1
    return out


def run(specs, x, at, changes, plan=PLANS[0], workers=1):
    """The stream's output for x with set(index, spec) for each of `changes`
    between frame at - 1 and frame at; chunks cut by plan (before, after)."""
    stream = Stream(specs, RATE, x.shape[1], block_size=BLOCK, workers=workers)
    head = [stream.process(c) for c in pieces(x[:at], plan[0])]
    for index, spec in changes:
        stream.set(index, spec)
    tail = [stream.process(c) for c in pieces(x[at:], plan[1])]
    return np.concatenate(head + tail), stream


def test_the_table_covers_every_type():
    assert {p.values[0]["type"] for p in CHANGES} >= {t["name"] for t in effect_catalog()}


@pytest.mark.parametrize("before, after", CHANGES)
def test_output_does_not_depend_on_the_chunking_or_workers(before, after):
    x = signal()
    plans = BLOCK_PLANS if before["type"] == "dynamic_eq" else PLANS
    chain = [BEFORE, before, AFTER]
    expected, stream = run(chain, x, AT, [(1, after)])
    assert stream.frames == FRAMES and stream.spec(1) == after
    for plan in plans:
        for workers in (1, 3):
            assert_bits_equal(run(chain, x, AT, [(1, after)], plan, workers)[0], expected)


@pytest.mark.parametrize("before, after", CHANGES)
def test_state_carries_over_instead_of_restarting(before, after):
    x = signal()
    out = run([before], x, AT, [(0, after)])[0][AT:]
    fresh = Stream([after], RATE, CHANNELS, block_size=BLOCK).process(x[AT:])
    if before["type"] in STATELESS:
        assert_bits_equal(out, fresh)  # nothing to carry: the new values alone
    else:
        assert np.any(bits(out) != bits(fresh))


@pytest.mark.parametrize("before, after", CHANGES)
def test_a_change_to_the_same_values_is_invisible(before, after):
    x = signal()
    untouched = run([BEFORE, before], x, AT, [])[0]
    plan = BLOCK_PLANS[1] if before["type"] == "dynamic_eq" else PLANS[1]
    untouched_chunked = run([BEFORE, before], x, AT, [], plan)[0]
    assert_bits_equal(untouched_chunked, untouched)
    same, stream = run([BEFORE, before], x, AT, [(1, dict(before))], plan)
    assert_bits_equal(same, untouched)
    # Twice, and through spec()'s copy, too.
    again, _ = run([BEFORE, before], x, AT, [(1, stream.spec(1)), (1, stream.spec(1))])
    assert_bits_equal(again, untouched)


# --- references that carry the state -------------------------------------------

def sos(kind, stages, **keys):
    b0, b1, b2, a1, a2 = (float(v) for v in filter_coefficients(kind, RATE, **keys))
    return np.array([[b0, b1, b2, 1.0, a1, a2]] * stages)


@pytest.mark.parametrize("kind, before, after", [
    ("lowpass", {"frequency_hz": 1000.0, "stages": 2}, {"frequency_hz": 3000.0, "q": 2.0, "stages": 3}),
    ("highpass", {"frequency_hz": 500.0, "stages": 3}, {"frequency_hz": 200.0, "stages": 1}),
    ("bandpass", {"frequency_hz": 1200.0, "q": 2.0}, {"frequency_hz": 800.0, "q": 0.5}),
    ("notch", {"frequency_hz": 1000.0}, {"frequency_hz": 2000.0, "stages": 2}),
    ("peak_eq", {"gain_db": -9.0}, {"gain_db": 6.0, "q": 3.0, "stages": 2}),
    ("low_shelf", {"gain_db": 6.0, "frequency_hz": 200.0}, {"gain_db": -6.0, "slope": 0.5, "frequency_hz": 400.0}),
    ("high_shelf", {"gain_db": -6.0, "frequency_hz": 4000.0, "stages": 2}, {"gain_db": 9.0}),
])
def test_biquads_switch_coefficients_on_the_kept_section_memories(kind, before, after):
    # SciPy's sosfilt runs the same transposed direct form II in float64; its
    # final state zf, cut or padded with silent sections, starts the new cascade.
    x = signal()
    out = run([{"type": kind, **before}], x, AT, [(0, {"type": kind, **after})])[0]
    n_before, n_after = before.get("stages", 1), after.get("stages", 1)
    first, zf = sosfilt(sos(kind, n_before, **{k: v for k, v in before.items() if k != "stages"}),
                        x[:AT].astype(np.float64), axis=0, zi=np.zeros((n_before, 2, CHANNELS)))
    zi = np.zeros((n_after, 2, CHANNELS))
    kept = min(n_before, n_after)
    zi[:kept] = zf[:kept]
    second, _ = sosfilt(sos(kind, n_after, **{k: v for k, v in after.items() if k != "stages"}),
                        x[AT:].astype(np.float64), axis=0, zi=zi)
    np.testing.assert_allclose(out, np.concatenate([first, second]), rtol=0, atol=2e-4)


def one_pole(ms):
    return math.exp(-1.0 / (ms * 0.001 * RATE))


def envelope_of_a_step(level, attack_ms, after_attack_ms, frames=FRAMES, at=AT):
    """The peak follower's envelope for a constant input from silence: it rises
    with the attack coefficient, from the change on with the new one."""
    n = np.arange(frames, dtype=np.float64)
    e = level * (1.0 - one_pole(attack_ms) ** (n + 1))
    e_at = e[at - 1]
    e[at:] = level - (level - e_at) * one_pole(after_attack_ms) ** (n[at:] - at + 1)
    return e


def db(value):
    return 10.0 ** (value / 20.0)


def compressor_gain(e, threshold_db, ratio, makeup_db=0.0):
    t = db(threshold_db)
    return np.where(e > t, (e / t) ** (1.0 / ratio - 1.0), 1.0) * db(makeup_db)


def expander_gain(e, threshold_db, ratio, makeup_db=0.0):
    t = db(threshold_db)
    return np.where((e < t) & (e > 0), (e / t) ** (ratio - 1.0), 1.0) * db(makeup_db)


def upward_gain(e, threshold_db, ratio, max_gain_db):
    t = db(threshold_db)
    g = np.minimum((t / np.maximum(e, 1e-6)) ** ((ratio - 1.0) / ratio), db(max_gain_db))
    return np.where((e > 0) & (e < t), g, 1.0)


@pytest.mark.parametrize("kind, law, before, after", [
    ("compressor", compressor_gain, {"threshold_db": -20.0, "ratio": 4.0, "attack_ms": 5.0},
     {"threshold_db": -12.0, "ratio": 8.0, "attack_ms": 1.0, "makeup_db": 3.0}),
    ("expander", expander_gain, {"threshold_db": -3.0, "ratio": 2.0, "attack_ms": 20.0},
     {"threshold_db": -1.0, "ratio": 3.0, "attack_ms": 8.0, "makeup_db": -2.0}),
    ("upward_compression", upward_gain, {"threshold_db": -3.0, "ratio": 2.0, "attack_ms": 20.0, "max_gain_db": 18.0},
     {"threshold_db": -5.0, "ratio": 4.0, "attack_ms": 40.0, "max_gain_db": 2.0}),
])
def test_envelope_dynamics_carry_the_envelope(kind, law, before, after):
    # A constant 0.5 from silence: the envelope rises as 0.5 (1 - a^(n+1)),
    # and from the change on continues from where it stood with the new attack.
    level = 0.5
    x = np.full((FRAMES, 2), level, np.float32)
    out = run([{"type": kind, **before}], x, AT, [(0, {"type": kind, **after})])[0]
    e = envelope_of_a_step(level, before["attack_ms"], after["attack_ms"])
    keys = ("threshold_db", "ratio", "makeup_db") if kind != "upward_compression" else (
        "threshold_db", "ratio", "max_gain_db")
    gain = np.empty(FRAMES)
    gain[:AT] = law(e[:AT], *(before.get(k, 0.0) for k in keys))
    gain[AT:] = law(e[AT:], *(after.get(k, 0.0) for k in keys))
    np.testing.assert_allclose(out, np.repeat((level * gain)[:, None], 2, axis=1), rtol=2e-4, atol=1e-7)


def test_limiter_gain_moves_from_where_it_stood_to_the_new_ceiling():
    # A constant 0.8 over a -6 dB ceiling: the gain falls from 1 towards
    # c / 0.8 with the attack; raising the ceiling to -3 dB lets it rise from
    # there towards the new target with the new release.
    level, c1, c2 = 0.8, db(-6.0), db(-3.0)
    x = np.full((FRAMES, 1), level, np.float32)
    out = run([{"type": "limiter", "ceiling_db": -6.0, "attack_ms": 2.0}], x, AT,
              [(0, {"type": "limiter", "ceiling_db": -3.0, "release_ms": 10.0})])[0][:, 0]
    n = np.arange(FRAMES, dtype=np.float64)
    t1, t2 = c1 / level, c2 / level
    g = t1 + (1.0 - t1) * one_pole(2.0) ** (n + 1)
    g[AT:] = t2 + (g[AT - 1] - t2) * one_pole(10.0) ** (n[AT:] - AT + 1)
    expected = np.minimum(level * g, np.where(n < AT, c1, c2))
    np.testing.assert_allclose(out, expected, rtol=1e-4)


def shifted(x, lag):
    """x delayed by lag frames, silence before."""
    out = np.zeros_like(x)
    out[lag:] = x[:len(x) - lag]
    return out


@pytest.mark.parametrize("kind, before_ms, after_ms, lag_before, lag_after, kept", [
    # kept: the newest input frames the line holds across the change,
    # min(old, new) line length (the delay's whole samples; a fractional
    # line's delay + 4 frames, or delay + depth + 10 ms + 4 frames).
    ("delay", 10.0, 4.0, 480, 192, 192),
    ("delay", 10.0, 25.0, 480, 1200, 480),
    ("ping_pong_delay", 5.0, 2.5, 240, 120, 124),
    ("ping_pong_delay", 5.0, 20.0, 240, 960, 244),
    ("vibrato", 5.0, 8.0, 240, 384, 724),
    ("vibrato", 1.0, 30.0, 48, 1440, 532),
])
def test_delay_lines_keep_their_newest_history(kind, before_ms, after_ms, lag_before, lag_after, kept):
    # Wet only, no feedback, whole-sample delays and no sweep: the output is
    # the input lag frames ago. After the change it reads the kept history
    # at the new lag, and silence where the history did not reach back.
    x = signal(channels=2)
    keys = {"mix": 1.0, "feedback": 0.0} | ({"depth_ms": 0.0} if kind == "vibrato" else {})
    out = run([{"type": kind, "delay_ms": before_ms, **keys}], x, AT,
              [(0, {"type": kind, "delay_ms": after_ms, **keys})])[0]
    source = x[:, ::-1] if kind == "ping_pong_delay" else x  # channels 0 and 1 trade echoes
    expected = shifted(source, lag_before)
    expected[AT:] = shifted(source, lag_after)[AT:]
    lost = max(0, lag_after - kept)  # frames after the change that find no history
    expected[AT:AT + lost] = 0.0
    assert_bits_equal(out, expected)


@pytest.mark.parametrize("before, after", [
    ({"type": "tremolo", "rate_hz": 5.0, "depth": 0.5}, {"type": "tremolo", "rate_hz": 12.0, "depth": 0.9}),
    ({"type": "auto_pan", "rate_hz": 3.0, "depth": 1.0}, {"type": "auto_pan", "rate_hz": 7.0, "depth": 0.4}),
    ({"type": "auto_pan", "rate_hz": 7.0, "depth": 0.8}, {"type": "auto_pan", "rate_hz": 0.5, "depth": 0.8}),
    ({"type": "rotary_speaker", "rate_hz": 6.0}, {"type": "rotary_speaker", "rate_hz": 1.5, "mix": 1.0}),
])
def test_oscillators_carry_on_from_the_phase_they_reached(before, after):
    # Closed forms on a constant 1: the phase grows by 2 pi rate / fs per
    # frame at the old rate up to the change and at the new one after it.
    x = np.ones((FRAMES, 2), np.float32)
    out = run([before], x, AT, [(0, after)])[0]
    kind = before["type"]
    rate_of = (lambda s: 0.62 * s["rate_hz"]) if kind == "rotary_speaker" else (lambda s: s["rate_hz"])
    n = np.arange(FRAMES, dtype=np.float64)
    phase = 2 * np.pi * rate_of(before) * n / RATE
    phase[AT:] = phase[AT] + 2 * np.pi * rate_of(after) * (n[AT:] - AT) / RATE
    settings = np.where(n < AT, 0, 1)
    if kind == "tremolo":
        depth = np.array([before["depth"], after["depth"]])[settings]
        expected = np.repeat((((np.sin(phase) + 1) / 2) * depth + 1 - depth)[:, None], 2, axis=1)
    elif kind == "auto_pan":
        depth = np.array([before["depth"], after["depth"]])[settings]
        angle = (depth * np.sin(phase) + 1) * np.pi / 4
        expected = np.stack([np.cos(angle), np.sin(angle)], axis=1)
    else:
        # The crossover passes a constant whole to the rotor band: only the
        # rotor level (0.9 + 0.1 sin) is left, mixed with the dry signal
        # (once the crossover has settled).
        mix = np.array([before.get("mix", 0.65), after.get("mix", 0.65)])[settings]
        expected = np.repeat(((0.9 + 0.1 * np.sin(phase)) * mix + 1 - mix)[:, None], 2, axis=1)
        out, expected = out[500:], expected[500:]
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-3)


# --- refused changes --------------------------------------------------------------

CHAIN = [{"type": "gain", "db": -3.0}, {"type": "delay", "delay_ms": 20.0}, {"type": "lowpass", "stages": 2}]


def continued(stream, x):
    return np.concatenate([stream.process(c) for c in pieces(x, [500])])


@pytest.mark.parametrize("index, spec, error, message", [
    (3, {"type": "lowpass"}, IndexError, r"^no effect #3: this Stream has 3 effect\(s\)\.$"),
    (-1, {"type": "lowpass"}, IndexError, "no effect #-1"),
    (2**70, {"type": "lowpass"}, IndexError, "no effect #1180591620717411303424"),
    (1.0, {"type": "delay"}, TypeError, "integer"),
    (1, [("type", "delay")], TypeError, None),
    (0, {"type": "compressor"}, ValueError, r"^effect #0 is a gain; set\(\) cannot make it a compressor\.$"),
    (1, {"type": "expander"}, ValueError, r"^effect #1 is a delay; set\(\) cannot make it an expander\.$"),
    (2, {"type": b"low\xffpass"}, ValueError, r"cannot make it a low\\xffpass\.$"),
    (1, {"type": "delay", "delay_ms": float("inf")}, ValueError, "too large for a delay line"),
    (1, {"type": "delay", "delay_ms": 1e13}, MemoryError, None),
])
def test_refused_changes_leave_the_stream_as_it_was(index, spec, error, message):
    x = signal(channels=2)
    stream = Stream(CHAIN, RATE, 2, block_size=BLOCK)
    untouched = Stream(CHAIN, RATE, 2, block_size=BLOCK)
    stream.process(x[:AT])
    untouched.process(x[:AT])
    with pytest.raises(error, match=message):
        stream.set(index, spec)
    assert [stream.spec(i) for i in range(3)] == CHAIN
    assert stream.frames == AT
    assert_bits_equal(continued(stream, x[AT:]), continued(untouched, x[AT:]))


@pytest.mark.parametrize("index, spec", [
    (2, {"type": "lowpass", "stages": 2.0}),
    (0, {"type": "gain", "db": "3"}),
    (0, {"db": 3.0}),
    (1, {"type": "delay", "delay_ms": float("inf")}),
])
def test_bad_values_raise_what_the_constructor_raises(index, spec):
    with pytest.raises(Exception) as built:
        Stream([spec], RATE, 2)
    stream = Stream(CHAIN, RATE, 2)
    with pytest.raises(built.type) as changed:
        stream.set(index, spec)
    assert str(changed.value) == str(built.value)
    assert stream.spec(index) == CHAIN[index]


def test_the_stream_keeps_the_new_values_for_reset():
    x = signal(channels=2)
    new = {"type": "delay", "delay_ms": 7.0, "feedback": 0.8}
    stream = Stream(CHAIN, RATE, 2, block_size=BLOCK)
    stream.process(x)
    stream.set(1, new)
    new["delay_ms"] = 50.0  # the stream keeps its own copy
    stream.reset()
    expected = Stream([CHAIN[0], {"type": "delay", "delay_ms": 7.0, "feedback": 0.8}, CHAIN[2]], RATE, 2,
                      block_size=BLOCK).process(x)
    assert_bits_equal(stream.process(x), expected)
    assert stream.spec(1) == {"type": "delay", "delay_ms": 7.0, "feedback": 0.8}
    stream.spec(1)["delay_ms"] = 1.0  # a copy, too
    assert stream.spec(1)["delay_ms"] == 7.0


def test_a_second_thread_is_refused_while_a_chunk_is_processed():
    stream = Stream([{"type": "phaser", "stages": 32}] * 4, RATE, 2)
    # The same values: harmless should one get in before the chunk starts.
    refused = refusal_while_busy(stream, lambda: stream.set(0, {"type": "phaser", "stages": 32}))
    assert refused is not None and "in use by another thread" in str(refused)
    stream.set(0, {"type": "phaser", "stages": 2})  # accepted once the chunk is done
    assert stream.spec(0) == {"type": "phaser", "stages": 2}
