"""true_peak_limiter: the output's true peak stays at or below the ceiling (by
ondra's meter and by libebur128), the gain ramps over the look-ahead, the
latency is fixed and compensated, and chunking never changes a bit."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import ondra
from ondra import Stream
from ondra._native import process
from ondra.effects import TruePeakLimiter
from ref_ebur128 import ebur128_true_peak
from signals import music, noise, speech

HEADROOM_EXTRA = 47  # latency frames beyond the look-ahead (the detectors' span - 1)


def latency_of(rate, lookahead_ms=1.5):
    return max(1, round(lookahead_ms * rate / 1000)) + HEADROOM_EXTRA


def square(n, channels, rate, rng, hz):
    t = np.arange(n)[:, None] / rate
    return np.sign(np.sin(2 * np.pi * hz * t + 0.3)) * np.ones((1, channels))


def sine_bursts(n, channels, rate, rng, hz):
    """Full-scale bursts of 50 ms with 50 ms gaps."""
    t = np.arange(n)[:, None] / rate
    return np.sin(2 * np.pi * hz * t + 0.7) * (np.floor(t / 0.05) % 2 == 0) * np.ones((1, channels))


def sine_between_samples(n, channels, rate, rng):
    """A full-scale sine at a quarter of the rate, sampled 45 degrees off its
    crests: the samples peak at -3 dBFS, the signal at 0 dBTP."""
    return np.sin(np.pi / 2 * np.arange(n)[:, None] + np.pi / 4) * np.ones((1, channels))


MATERIAL = {
    "sine between samples": sine_between_samples,
    "music": lambda n, c, r, g: 6.0 * music(n, c, r, g),
    "speech": lambda n, c, r, g: 8.0 * speech(n, c, r, g),
    "noise": lambda n, c, r, g: 8.0 * noise(n, c, r, g),
    **{f"square {f} fs": (lambda f: lambda n, c, r, g: square(n, c, r, g, f * r))(f) for f in (0.23, 0.45, 0.49)},
    **{f"sine bursts {f} fs": (lambda f: lambda n, c, r, g: sine_bursts(n, c, r, g, f * r))(f)
       for f in (0.23, 0.33, 0.45, 0.49)},
}


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
@pytest.mark.parametrize("material", list(MATERIAL))
def test_true_peak_never_exceeds_the_ceiling(material, rate):
    rng = np.random.default_rng(rate)
    x = MATERIAL[material](2 * rate, 2, rate, rng).astype(np.float32)
    for ceiling in (-1.0, -4.0):
        y = process(x, rate, [{"type": "true_peak_limiter", "ceiling_db": ceiling}])
        assert ondra.true_peak(x, rate) > ceiling
        assert ondra.true_peak(y, rate) <= ceiling + 1e-4
        assert ebur128_true_peak(y, rate) <= ceiling + 1e-4


@pytest.mark.parametrize("rate, lookahead_ms", [(44100, 1.5), (48000, 5.0), (96000, 0.1), (8000, 20.0)])
def test_below_the_ceiling_comes_out_unchanged_after_the_latency(rate, lookahead_ms):
    rng = np.random.default_rng(1)
    x = (0.4 * music(rate, 2, rate, rng)).astype(np.float32)
    assert ondra.true_peak(x, rate) < -1.5
    spec = [{"type": "true_peak_limiter", "lookahead_ms": lookahead_ms}]
    stream = Stream(spec, rate, 2)
    latency = latency_of(rate, lookahead_ms)
    assert stream.latency == latency
    delayed = np.concatenate([np.zeros((latency, 2), np.float32), x[:-latency]])
    np.testing.assert_array_equal(stream.process(x), delayed)
    # The whole-signal calls drop the latency: the output is aligned with the input.
    np.testing.assert_array_equal(process(x, rate, spec), x)
    np.testing.assert_array_equal(ondra.Chain([TruePeakLimiter(lookahead_ms=lookahead_ms)])(x, rate), x)
    assert Stream([{"type": "gain"}], rate, 2).latency == 0
    assert Stream(spec * 2, rate, 2).latency == 2 * latency


def test_gain_ramps_over_the_look_ahead():
    # A 1 kHz tone steps from -20 dBFS to full scale: the gain falls to the
    # ceiling's along a straight line across the look-ahead, without a step.
    rate, lookahead = 48000, 96  # 2 ms
    t = np.arange(rate) / rate
    x = (np.where(t < 0.5, 0.1, 1.0) * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)[:, None]
    y = process(x, rate, [{"type": "true_peak_limiter", "lookahead_ms": 2.0, "ceiling_db": -6.0}])
    usable = np.abs(x[:, 0]) > 0.05
    gain = np.full(len(x), np.nan)
    gain[usable] = y[usable, 0] / x[usable, 0]
    target = 10 ** (-6.3 / 20)  # the ceiling less the limiter's 0.3 dB headroom
    assert np.nanmin(gain) == pytest.approx(target, rel=1e-3)
    steps = np.abs(np.diff(gain))
    assert np.nanmax(steps) <= (1 - target) / lookahead * 1.01
    falling = np.flatnonzero((gain < 0.999) & (gain > target * 1.001))
    assert falling.size and falling[-1] - falling[0] >= 0.9 * lookahead


def hot_and_quiet(rate, channels, rng):
    """Loud speech, then near-silence, then loud again with a NaN and an inf in
    one channel: frames that need detection next to frames that need none."""
    x = 8.0 * speech(rate, channels, rate, rng)
    x[rate // 3: 2 * rate // 3] *= 1e-3
    x[rate // 2 + 11, -1], x[3 * rate // 4 + 5, 0] = np.nan, np.inf
    return x.astype(np.float32)


@pytest.mark.parametrize("channels", [1, 2, 3, 4, 5])
def test_a_stream_in_any_chunks_gives_the_bits_of_the_whole(rng, channels):
    rate = 44100
    x = hot_and_quiet(rate, channels, rng)
    spec = [{"type": "true_peak_limiter", "ceiling_db": -2.0, "release_ms": 30.0}]
    whole = Stream(spec, rate, channels).process(x)
    for workers, block_size in ((1, 2048), (3, 7)):
        stream = Stream(spec, rate, channels, block_size=block_size, workers=workers)
        parts, start = [], 0
        while start < len(x):
            size = int(rng.choice([0, 1, 5, 47, 1024, 5000]))
            parts.append(stream.process(x[start:start + size]))
            start += size
        np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))


def test_every_instruction_set_gives_the_same_bits(tmp_path):
    # Detection runs four or eight frames per vector, chosen at run time; both
    # must give the same bits, for any channel count and odd lengths.
    script = tmp_path / "run.py"
    script.write_text(
        "import sys, numpy as np\n"
        "from ondra._native import process\n"
        "rng = np.random.default_rng(3)\n"
        "outs = []\n"
        "for channels, rate, frames in ((1, 44100, 3001), (2, 48000, 4099), (3, 96000, 2050), (5, 8000, 1029)):\n"
        "    x = (rng.standard_normal((frames, channels)) * np.linspace(0.05, 6, frames)[:, None]).astype(np.float32)\n"
        "    x[frames // 2, -1] = np.nan\n"
        "    outs.append(process(x, rate, [{'type': 'true_peak_limiter', 'ceiling_db': -3}]).ravel())\n"
        "np.save(sys.argv[1], np.concatenate(outs))\n")
    results = []
    for isa in ("base", "native"):
        out = tmp_path / f"{isa}.npy"
        subprocess.run([sys.executable, "-P", str(script), str(out)], check=True,
                       env={**os.environ, "ONDRA_LIMITER_ISA": isa})
        results.append(np.load(out).view(np.uint32))
    np.testing.assert_array_equal(results[0], results[1])


@pytest.mark.parametrize("key", ["ceiling_db", "lookahead_ms", "release_ms"])
def test_hostile_settings_stay_finite_and_under_the_clamped_ceiling(rng, key):
    rate = 48000
    x = (8.0 * noise(rate // 2, 2, rate, rng)).astype(np.float32)
    for value in (math.nan, math.inf, -math.inf, 1e30, -1e30, 0.0):
        y = process(x, rate, [{"type": "true_peak_limiter", key: value}])
        assert np.isfinite(y).all(), f"{key}={value}"
        ceiling = 0.0 if key == "ceiling_db" else -1.0
        assert ondra.true_peak(y, rate) <= ceiling + 1e-4, f"{key}={value}"
