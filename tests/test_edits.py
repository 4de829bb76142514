"""The array edits against NumPy on small fixtures: channel layouts, trims and
pads, silence trimming, fades and speed; their chunked forms against the
whole-array functions; and their errors."""

import math
import re
from pathlib import Path

import numpy as np
import pytest

import ondra
from ondra import edits

SR = 1000  # Hz: positions in seconds are easy to read as frames
G = 1 / math.sqrt(2)


def chunks_of(x, rng, count=6):
    cuts = np.sort(rng.integers(0, len(x) + 1, count))
    return np.split(x, cuts)


# --- remix ---------------------------------------------------------------------------

@pytest.mark.parametrize(("channels_in", "channels_out", "matrix"), [
    (2, 1, [[0.5, 0.5]]),
    (1, 2, [[1.0], [1.0]]),
    (3, 3, np.eye(3)),
    # ITU-R BS.775: L R C LFE Ls Rs (and two surround pairs for 7.1) -> Lo Ro.
    (6, 2, [[1, 0, G, 0, G, 0], [0, 1, G, 0, 0, G]]),
    (8, 2, [[1, 0, G, 0, G, 0, G, 0], [0, 1, G, 0, 0, G, 0, G]]),
])
def test_standard_layouts_are_the_documented_matrices(channels_in, channels_out, matrix, rng):
    x = rng.uniform(-1, 1, (500, channels_in)).astype(np.float32)
    want = (x.astype(np.float64) @ np.asarray(matrix, np.float64).T).astype(np.float32)
    got = ondra.remix(x, channels_out)
    assert got.shape == (500, channels_out) and got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-8)
    np.testing.assert_array_equal(edits.remix_matrix(channels_in, channels_out), matrix)


def test_a_matrix_remixes_anything_and_chunks_give_the_whole(rng):
    x = rng.uniform(-1, 1, (800, 4)).astype(np.float32)
    m = rng.uniform(-1, 1, (3, 4))
    whole = ondra.remix(x, matrix=m)
    np.testing.assert_allclose(whole, (x.astype(np.float64) @ m.T).astype(np.float32), rtol=1e-6, atol=1e-7)
    frames = np.concatenate([edits.apply_matrix(c, m) for c in chunks_of(x, rng)])
    assert np.array_equal(frames, whole)
    mono = rng.uniform(-1, 1, 100).astype(np.float32)
    assert ondra.remix(mono, 2).shape == (100, 2)  # 1-D mono in, stereo out
    assert np.array_equal(ondra.remix(np.stack([mono, mono]), 1, channels_first=True), mono[None, :])


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"channels": 2}, ValueError, "no standard downmix from 3 to 2 channels"),
    ({"matrix": [[1.0, 0.0]]}, ValueError, "one row per output channel and 3 column"),
    ({"matrix": [[1.0, 0.0, np.nan]]}, ValueError, "finite"),
    ({}, TypeError, "either channels or matrix"),
])
def test_remix_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        ondra.remix(np.zeros((10, 3), np.float32), **kwargs)


# --- trim, pad ------------------------------------------------------------------------

@pytest.mark.parametrize(("start", "end", "expected"), [
    (0.1, 0.25, slice(100, 250)),
    ("100s", "250s", slice(100, 250)),
    ("0.1", None, slice(100, None)),
    (None, -0.1, slice(None, 900)),  # to 0.1 s before the end
    ("-50s", None, slice(950, None)),
    (0.5, 0.2, slice(500, 500)),  # an end before the start: nothing
    (None, 100.0, slice(None)),   # beyond the end: cut to it
    (0.0, "0s", slice(0, 0)),
])
def test_trim_takes_the_frame_range(start, end, expected, rng):
    x = rng.uniform(-1, 1, (1000, 2)).astype(np.float32)
    assert np.array_equal(ondra.trim(x, SR, start, end), x[expected])
    # The same range chunk by chunk.
    kept = edits.trim_range(SR, len(x), start, end)
    assert np.array_equal(np.concatenate([kept.take(c) for c in chunks_of(x, rng)]), x[expected])


@pytest.mark.parametrize(("text", "expected"), [
    ("60:120", (60.0, 120.0)), (":2.5", (None, 2.5)), ("4410s:", ("4410s", None)), ("1:-1", (1.0, -1.0)),
    (":", (None, None)),
])
def test_ranges_parse_as_written(text, expected):
    assert edits.parse_range(text) == expected


@pytest.mark.parametrize(("call", "message"), [
    (lambda: edits.parse_range("60"), "expected START:END"),
    (lambda: edits.parse_range("1m:2"), "neither seconds"),
    (lambda: edits.trim_range(SR, None, None, -1.0), "counts from the end, which needs the length"),
    (lambda: ondra.pad(np.zeros(5), SR, -1.0), "pad start must not be negative"),
])
def test_position_errors_name_the_input(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_pad_adds_silence_before_and_after(rng):
    x = rng.uniform(-1, 1, (300, 2)).astype(np.float32)
    got = ondra.pad(x, SR, 0.05, "7s")
    assert np.array_equal(got, np.concatenate([np.zeros((50, 2)), x, np.zeros((7, 2))]).astype(np.float32))
    assert ondra.pad(x[:, 0], SR, end=0.002).shape == (302,)


# --- silence ---------------------------------------------------------------------------

def test_trim_silence_keeps_the_loud_part_and_a_margin(rng):
    x = np.concatenate([np.full(1000, 0.001), 0.5 * np.sin(np.arange(500)), np.full(1000, -0.001)])
    x = np.stack([x, np.zeros_like(x)], axis=1).astype(np.float32)
    x[1200, 1] = 0.2  # loud in the other channel only: still loud
    loud = np.flatnonzero(np.abs(x).max(axis=1) > 10 ** (-40 / 20))
    first, last = loud[0], loud[-1]
    got = ondra.trim_silence(x, SR, -40, margin_s=0.01)
    assert np.array_equal(got, x[first - 10:last + 11])
    assert np.array_equal(ondra.trim_silence(x, SR, -40, margin_s=10), x)  # the margin stops at the ends
    assert ondra.trim_silence(x, SR, 0.0).shape == (0, 2)  # nothing louder than 0 dBFS
    finder = edits.SilenceFinder(SR, -40, 0.01)
    for chunk in chunks_of(x, rng):
        finder.update(chunk)
    kept = finder.range()
    assert (kept.start, kept.end) == (first - 10, last + 11)


# --- fades -----------------------------------------------------------------------------

CURVES = {
    "linear": lambda u: u,
    "sine": lambda u: np.sin(np.pi * u / 2),
    "log": lambda u: (1000.0**u - 1) / 999,
}


@pytest.mark.parametrize("shape", ["linear", "sine", "log"])
def test_fades_follow_their_curves(shape, rng):
    x = rng.uniform(-1, 1, (1000, 2)).astype(np.float32)
    gain = np.ones(1000)
    n = np.arange(100)
    gain[:100] = CURVES[shape](n / 100)             # fade-in: frame n gets curve(n / N)
    gain[-250:] *= CURVES[shape]((249 - np.arange(250)) / 250)  # fade-out: the last frame gets curve(0) = 0
    want = x * gain.astype(np.float32)[:, None]
    got = ondra.fade(x, SR, 0.1, 0.25, shape=shape)
    np.testing.assert_array_max_ulp(got, want, maxulp=1)
    assert got[0, 0] == 0 and got[-1, 0] == 0 and np.array_equal(got[100:750], x[100:750])
    fader = edits.Fader(100, 250, len(x), shape)
    assert np.array_equal(np.concatenate([fader.process(c) for c in chunks_of(x, rng)]), got)


def test_fade_edges_and_errors():
    x = np.ones(50, np.float32)
    assert np.array_equal(ondra.fade(x, SR, in_s=10), (np.arange(50) / 50).astype(np.float32))  # longer than the audio
    with pytest.raises(ValueError, match="fade shape must be one of 'linear', 'sine', 'log'"):
        ondra.fade(x, SR, 0.01, shape="cubic")
    with pytest.raises(ValueError, match="a fade-out needs the length"):
        edits.Fader(0, 10, None)
    with pytest.raises(ValueError, match="out_s must be a non-negative"):
        ondra.fade(x, SR, out_s=-1)


# --- speed -----------------------------------------------------------------------------

@pytest.mark.parametrize("factor", [0.9, 1.1, 1.25, 2.0])
def test_speed_moves_time_and_pitch_together(factor):
    rate = 48_000
    t = np.arange(rate // 2) / rate
    x = (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)
    y = ondra.speed(x, rate, factor)
    taken = round(rate * factor) / rate
    assert len(y) == math.ceil(len(x) / taken)
    ideal = 0.5 * np.sin(2 * np.pi * 1000 * taken * np.arange(len(y)) / rate)
    keep = slice(2000, len(y) - 2000)
    assert np.sqrt(np.mean((y[keep] - ideal[keep]) ** 2)) / np.sqrt(np.mean(ideal[keep] ** 2)) < 1e-5
    assert np.array_equal(y, ondra._native.resample(x[:, None], round(rate * factor), rate, "high")[:, 0])


@pytest.mark.parametrize(("factor", "error"), [(0.05, ValueError), (20, ValueError), ("fast", TypeError)])
def test_speed_factor_errors(factor, error):
    with pytest.raises(error, match="speed factor must"):
        ondra.speed(np.zeros(100, np.float32), 48_000, factor)


def test_the_documented_examples_run():
    doc = Path(__file__).resolve().parents[1] / "docs" / "resampling-and-edits.md"
    blocks = re.findall(r"^```python\n(.*?)^```", doc.read_text(encoding="utf-8"), re.M | re.S)
    assert len(blocks) >= 2
    namespace: dict = {"__name__": "docs"}
    for number, block in enumerate(blocks, start=1):
        exec(compile(block, f"resampling-and-edits.md python block {number}", "exec"), namespace)
