"""ondra.measure, ondra.Meter and ondra.true_peak against libebur128, the
closed forms and the test cases of EBU Tech 3341 and 3342 built from their
definitions; chunking never changes a figure."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import ondra
from ref_ebur128 import ebur128_levels, pe
from signals import music, noise, speech

FIELDS = ("integrated_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs",
          "max_momentary_lufs", "max_short_term_lufs")


def tone(levels_dbfs_seconds, rate=48000, channels=2, hz=1000.0):
    """A sine of `hz` in every channel, at each (dBFS, seconds) in turn, the
    phase running on across the steps."""
    parts, start = [], 0
    for dbfs, seconds in levels_dbfs_seconds:
        n = int(round(seconds * rate))
        t = (start + np.arange(n)) / rate
        parts.append(10 ** (dbfs / 20) * np.sin(2 * np.pi * hz * t))
        start += n
    x = np.concatenate(parts)
    return np.repeat(x[:, None], channels, axis=1).astype(np.float32)


def faded(x, rate, seconds=0.05):
    """x with raised-cosine fades at both ends (no edge to ring at)."""
    n = int(seconds * rate)
    ramp = np.sin(np.linspace(0, np.pi / 2, n)) ** 2
    w = np.ones(len(x))
    w[:n], w[-n:] = ramp, ramp[::-1]
    return (x * w.reshape(-1, *([1] * (x.ndim - 1)))).astype(np.float32)


def short_term_lra(x, rate):
    """Loudness range per EBU Tech 3342 from libebur128's short-term loudness
    read every 100 ms (its own loudness range takes a value every second)."""
    state = pe.R128State(x.shape[1], rate, pe.MeasurementMode.MODE_S)
    hop, values = rate // 10, []
    for k in range(len(x) // hop):
        state.add_frames(np.ascontiguousarray(x[k * hop:(k + 1) * hop], np.float64).ravel(), hop)
        if k >= 29:
            values.append(pe.get_loudness_shortterm(state))
    values = np.array(values)
    values = values[values > -70.0]
    power = np.mean(10 ** ((values + 0.691) / 10))
    kept = values[values > -0.691 + 10 * np.log10(power) - 20.0]
    return np.percentile(kept, 95, method="nearest") - np.percentile(kept, 10, method="nearest")


# --- against libebur128 ---------------------------------------------------------------------

@pytest.mark.parametrize("rate", [44100, 48000, 96000])
@pytest.mark.parametrize("channels", [1, 2, 5])
@pytest.mark.parametrize("make", [music, speech, noise])
def test_agrees_with_libebur128(make, channels, rate):
    rng = np.random.default_rng(channels * rate)
    x = make(12 * rate, channels, rate, rng) * np.linspace(1.0, 0.3, channels)
    x = x.astype(np.float32)
    ours = ondra.measure(x, rate)
    ref = ebur128_levels(x, rate)
    assert ours.integrated_lufs == pytest.approx(ref["integrated_lufs"], abs=0.1)
    assert ours.true_peak_dbtp == pytest.approx(ref["true_peak_dbtp"], abs=0.2)
    assert ours.sample_peak_dbfs == pytest.approx(ref["sample_peak_dbfs"], abs=1e-6)
    assert ours.max_momentary_lufs == pytest.approx(ref["max_momentary_lufs"], abs=0.2)
    assert ours.max_short_term_lufs == pytest.approx(ref["max_short_term_lufs"], abs=0.2)
    assert ours.loudness_range_lu == pytest.approx(short_term_lra(x, rate), abs=0.5)
    if make is not speech:
        # libebur128's own range (a short-term value every second) agrees where
        # the loudness does not swing with the pauses of speech.
        assert ours.loudness_range_lu == pytest.approx(ref["loudness_range_lu"], abs=0.5)


# --- closed forms -----------------------------------------------------------------------------

@pytest.mark.parametrize("rate, true_peak", [(44100, 0.0), (48000, 0.0), (96000, 0.0), (192000, -3.0103)])
def test_quarter_rate_sine_at_45_degrees(rate, true_peak):
    # Samples at +-sin(45 deg) = -3.01 dBFS; the peaks of 1.0 lie halfway between
    # them. From 192 kHz on the samples are taken as they are.
    n = np.arange(rate)
    x = faded(np.sin(np.pi / 2 * n + np.pi / 4), rate)
    levels = ondra.measure(x, rate)
    assert levels.sample_peak_dbfs == pytest.approx(-3.0103, abs=1e-3)
    assert levels.true_peak_dbtp == pytest.approx(true_peak, abs=0.01)
    assert ondra.true_peak(x, rate) == levels.true_peak_dbtp


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
def test_997_hz_at_full_scale_in_one_channel(rate):
    x = tone([(0.0, 10.0)], rate, hz=997.0)
    x[:, 1] = 0.0
    levels = ondra.measure(x, rate)
    for value in (levels.integrated_lufs, levels.max_momentary_lufs, levels.max_short_term_lufs):
        assert value == pytest.approx(-3.01, abs=0.02)
    assert levels.loudness_range_lu == 0.0


# --- EBU Tech 3341 and 3342 -------------------------------------------------------------------

TECH_3341 = [  # stereo 1 kHz steps (dBFS in each channel, seconds): integrated -23 LUFS +-0.1 LU
    [(-23.0, 20.0)],
    [(-36.0, 10.0), (-23.0, 60.0), (-36.0, 10.0)],
    [(-72.0, 10.0), (-36.0, 10.0), (-23.0, 60.0), (-36.0, 10.0), (-72.0, 10.0)],
    [(-26.0, 20.0), (-20.0, 20.1), (-26.0, 20.0)],
]


@pytest.mark.parametrize("steps", TECH_3341, ids=["case1", "case3", "case4", "case5"])
def test_ebu_3341_integrated(steps):
    assert ondra.measure(tone(steps), 48000).integrated_lufs == pytest.approx(-23.0, abs=0.1)


@pytest.mark.parametrize("dbfs", [-23.0, -33.0])
def test_ebu_3341_steady_tone_reads_the_same_on_every_scale(dbfs):
    levels = ondra.measure(tone([(dbfs, 20.0)]), 48000)
    for value in (levels.integrated_lufs, levels.max_momentary_lufs, levels.max_short_term_lufs):
        assert value == pytest.approx(dbfs, abs=0.1)


def test_ebu_3341_five_channels():
    # L R C Ls Rs at -28 -28 -24 -30 -30 dBFS: -23 LUFS with the surround weights.
    x = np.concatenate([tone([(db, 20.0)], channels=1) for db in (-28.0, -28.0, -24.0, -30.0, -30.0)], axis=1)
    assert ondra.measure(x, 48000).integrated_lufs == pytest.approx(-23.0, abs=0.1)


@pytest.mark.parametrize("steps, lra", [
    ([(-20.0, 20.0), (-30.0, 20.0)], 10.0),
    ([(-20.0, 20.0), (-15.0, 20.0)], 5.0),
    ([(-40.0, 20.0), (-20.0, 20.0)], 20.0),
    ([(-50.0, 20.0), (-35.0, 20.0), (-20.0, 20.0), (-35.0, 20.0), (-50.0, 20.0)], 15.0),
], ids=["case1", "case2", "case3", "case4"])
def test_ebu_3342_loudness_range(steps, lra):
    assert ondra.measure(tone(steps), 48000).loudness_range_lu == pytest.approx(lra, abs=1.0)


# --- chunking, streaming, edges ---------------------------------------------------------------

@pytest.mark.parametrize("rate, channels", [(44100, 2), (48000, 1), (96000, 5)])
def test_any_chunking_gives_the_whole_signals_figures(rng, rate, channels):
    x = speech(7 * rate + 123, channels, rate, rng).astype(np.float32)
    x[rate: rate + 50] *= 8.0  # a peak the true-peak skipping must not miss
    whole = ondra.measure(x, rate)
    assert all(math.isfinite(getattr(whole, f)) for f in FIELDS)
    for trial in range(3):
        meter = ondra.Meter(rate, channels)
        start = 0
        while start < len(x):
            size = int(rng.choice([0, 1, 7, 100, 4410, 70000]))
            meter.update(x[start:start + size])
            start += size
            if trial == 0 and start < len(x) and rng.random() < 0.05:
                assert meter.levels() == ondra.measure(x[:start], rate)  # any time, for what it has seen
        assert meter.frames == len(x)
        assert meter.levels() == whole


@given(
    audio=hnp.arrays(np.float32, st.tuples(st.integers(0, 3000), st.integers(1, 6)),
                     elements=st.floats(width=32, allow_nan=True, allow_infinity=True)),
    rate=st.one_of(st.sampled_from([1, 7, 8000, 44100]), st.integers(1, 200000)),
    cuts=st.lists(st.integers(0, 3000), max_size=5),
)
def test_any_samples_any_rate_any_cuts(audio, rate, cuts):
    # Whatever the samples (NaN and inf too), the rate and the chunking: no
    # crash, no NaN figure, and the figures of the whole.
    whole = ondra.measure(audio, rate, channels_first=False)
    assert not any(math.isnan(getattr(whole, f)) for f in FIELDS)
    meter = ondra.Meter(rate, audio.shape[1])
    for part in np.split(audio, sorted(c % (len(audio) + 1) for c in cuts)):
        meter.update(part)
    assert meter.levels() == whole


def test_nothing_measured_reads_minus_infinity():
    rate = 48000
    silent = ondra.measure(np.zeros((2 * rate, 2), np.float32), rate)
    assert all(getattr(silent, f) == -math.inf for f in FIELDS)
    short = ondra.measure(tone([(-20.0, 1.0)]), rate)  # under 3 s: no short-term window
    assert short.loudness_range_lu == short.max_short_term_lufs == -math.inf
    assert short.integrated_lufs == pytest.approx(-20.0, abs=0.1)
    blip = ondra.measure(tone([(-20.0, 0.3)]), rate)  # under 400 ms: no loudness at all
    assert blip.integrated_lufs == blip.max_momentary_lufs == -math.inf
    assert blip.sample_peak_dbfs == pytest.approx(-20.0, abs=0.01)
    assert ondra.true_peak(np.zeros(100), rate) == -math.inf


def test_layouts_and_bad_input():
    rate = 48000
    x = tone([(-20.0, 1.0)], channels=2)
    assert ondra.measure(x.T, rate, channels_first=True) == ondra.measure(x, rate)
    assert ondra.measure((x * 32768).astype(np.int16), rate).sample_peak_dbfs == pytest.approx(-20.0, abs=0.01)
    with pytest.raises(ValueError, match="looks channels-first"):
        ondra.measure(x.T, rate)
    with pytest.raises(ValueError, match="channels must be a positive integer"):
        ondra.Meter(rate, 0)
    with pytest.raises(TypeError, match="sample_rate must be an integer"):
        ondra.Meter(48000.0, 2)
    meter = ondra.Meter(rate, 2)
    with pytest.raises(ValueError, match="chunk has 1 channel"):
        meter.update(np.zeros(10, np.float32))
    assert meter.frames == 0
