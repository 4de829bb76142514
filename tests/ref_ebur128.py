"""libebur128 (through pyebur128) as the outside reference of the meters:
every figure of ondra.Levels measured by it on the same samples."""

import math

import numpy as np
import pytest

pe = pytest.importorskip("pyebur128")

_MODES = ("MODE_I", "MODE_LRA", "MODE_M", "MODE_S", "MODE_SAMPLE_PEAK", "MODE_TRUE_PEAK")


def _state(channels, rate):
    mode = 0
    for name in _MODES:
        mode |= getattr(pe.MeasurementMode, name)
    return pe.R128State(channels, rate, mode)


def _db(value):
    return 20 * math.log10(value) if value > 0 else -math.inf


def ebur128_levels(x, rate):
    """The figures of ondra.Levels by libebur128 for float (frames, channels)
    audio; momentary and short-term maxima read after every 100 ms hop once
    the window is full, as the meter under test updates them."""
    x = np.asarray(x, np.float64)
    x = x[:, None] if x.ndim == 1 else x
    channels = x.shape[1]
    state = _state(channels, rate)
    hop = rate // 10
    momentary, short_term = -math.inf, -math.inf
    for k in range(len(x) // hop):
        chunk = np.ascontiguousarray(x[k * hop:(k + 1) * hop]).ravel()
        state.add_frames(chunk, hop)
        if k >= 3:
            momentary = max(momentary, pe.get_loudness_momentary(state))
        if k >= 29:
            short_term = max(short_term, pe.get_loudness_shortterm(state))
    rest = np.ascontiguousarray(x[(len(x) // hop) * hop:]).ravel()
    if rest.size:
        state.add_frames(rest, rest.size // channels)
    return {
        "integrated_lufs": pe.get_loudness_global(state),
        "loudness_range_lu": pe.get_loudness_range(state),
        "true_peak_dbtp": max(_db(pe.get_true_peak(state, c)) for c in range(channels)),
        "sample_peak_dbfs": max(_db(pe.get_sample_peak(state, c)) for c in range(channels)),
        "max_momentary_lufs": momentary,
        "max_short_term_lufs": short_term,
    }


def ebur128_true_peak(x, rate):
    """The true peak in dBTP by libebur128 alone (no loudness modes)."""
    x = np.asarray(x, np.float64)
    x = x[:, None] if x.ndim == 1 else x
    state = pe.R128State(x.shape[1], rate, pe.MeasurementMode.MODE_TRUE_PEAK)
    state.add_frames(np.ascontiguousarray(x).ravel(), x.shape[0])
    return max(_db(pe.get_true_peak(state, c)) for c in range(x.shape[1]))
