"""Gain, clip and distortion against NumPy float32 arithmetic and the C
library's tanhf, bit for bit."""

import numpy as np
import pytest

from _ondra_core import process_pipeline
from f32 import F, assert_same_f32, db_to_linear, make_signal, tanhf

SR = 44100


def ref_gain(x, db=0.0):
    return x * db_to_linear(db)


def ref_clip(x, threshold=0.98):
    a = np.abs(F(threshold))
    level = F(0.0001) if F(0.0001) > a else a
    m = np.where(-level > x, -level, x)
    return np.where(level < m, level, m).astype(np.float32)


def ref_distortion(x, drive=2.0):
    d = F(0.01) if F(0.01) > F(drive) else F(drive)
    norm = tanhf(F(1) if F(1) > d else d)
    return tanhf(x * d) / norm


REFERENCES = {"gain": ref_gain, "clip": ref_clip, "distortion": ref_distortion}

CASES = [
    ("gain", {}),
    ("gain", {"db": 20}),
    ("gain", {"db": -7.3}),
    ("gain", {"db": -1000}),
    ("gain", {"db": 400}),
    ("gain", {"db": float("nan")}),
    ("clip", {}),
    ("clip", {"threshold": -0.5}),
    ("clip", {"threshold": 0}),
    ("clip", {"threshold": 3.0}),
    ("clip", {"threshold": float("inf")}),
    ("clip", {"threshold": float("nan")}),
    ("distortion", {}),
    ("distortion", {"drive": 0.5}),
    ("distortion", {"drive": 0}),
    ("distortion", {"drive": -4}),
    ("distortion", {"drive": 25}),
    ("distortion", {"drive": float("inf")}),
    ("distortion", {"drive": float("nan")}),
]



@pytest.mark.parametrize("kind, params", CASES, ids=lambda v: str(v))
@pytest.mark.parametrize("channels", [1, 2, 5])
def test_matches_float32_reference(kind, params, channels):
    x = make_signal(1500, channels, seed=channels)
    out = process_pipeline(x, SR, [{"type": kind, **params}])
    assert_same_f32(out, REFERENCES[kind](x, **params))


@pytest.mark.parametrize(
    "spec, inputs, outputs",
    [
        ({"type": "gain"}, [0.3, -1e-40, np.inf], [0.3, -1e-40, np.inf]),
        ({"type": "gain", "db": 20}, [0.25, -2.0], [2.5, -20.0]),
        ({"type": "gain", "db": -2000}, [1.0, -3e38], [0.0, -0.0]),
        ({"type": "clip"}, [0.98, -0.98, 0.99, -5.0, np.nan], [0.98, -0.98, 0.98, -0.98, np.nan]),
        ({"type": "clip", "threshold": -0.5}, [0.7, -0.7, 0.2], [0.5, -0.5, 0.2]),
        ({"type": "clip", "threshold": 0}, [0.7, -0.7, 0.0], [0.0001, -0.0001, 0.0]),
        ({"type": "clip", "threshold": np.nan}, [5.0, -5.0, np.inf], [5.0, -5.0, np.inf]),
        ({"type": "distortion"}, [1.0, -1.0, 0.0], [1.0, -1.0, 0.0]),
    ],
)
def test_documented_values(spec, inputs, outputs):
    x = np.array(inputs, dtype=np.float32)[:, None]
    assert_same_f32(process_pipeline(x, SR, [spec])[:, 0], np.array(outputs, dtype=np.float32))


def test_gentle_drive_below_one_stays_under_full_scale():
    out = process_pipeline(np.ones((1, 1), np.float32), SR, [{"type": "distortion", "drive": 0.5}])
    assert out[0, 0] == pytest.approx(np.tanh(0.5) / np.tanh(1.0), rel=1e-6)
