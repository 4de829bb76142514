"""The Python catalogue of effect types agrees with the core."""

import numpy as np
import pytest

from _ondra_core import process_pipeline
from ondra.catalog import EFFECTS, TYPE_NAMES, is_available

SR = 48000


def probe_signal():
    """Material that makes every kind of effect act: loud and quiet passages,
    tones across the spectrum and noise, in stereo."""
    rng = np.random.default_rng(3)
    n = 9600
    t = np.arange(n) / SR
    tone = sum(np.sin(2 * np.pi * f * t + k) for k, f in enumerate((90, 700, 3100, 9000)))
    x = 0.15 * tone[:, None] + 0.05 * rng.standard_normal((n, 2))
    x[: n // 3] *= 4.0
    x[2 * n // 3 :] *= 0.005
    return x.astype(np.float32)


CATALOGUED = [(t.name, p) for t in EFFECTS.values() for p in t.params]


def test_catalogue_names():
    assert len(TYPE_NAMES) == 29 == len(set(TYPE_NAMES))
    assert set(EFFECTS) <= set(TYPE_NAMES)
    for name in TYPE_NAMES:
        assert is_available(name) == (name in EFFECTS), name
    assert not is_available("Gain")


@pytest.mark.parametrize("type_name, param", CATALOGUED, ids=[f"{t}.{p.name}" for t, p in CATALOGUED])
def test_each_key_is_read_with_its_default(type_name, param):
    x = probe_signal()
    spec = {"type": type_name, **param.probe}
    base = process_pipeline(x, SR, [spec])
    with_default = process_pipeline(x, SR, [{**spec, param.name: param.default}])
    np.testing.assert_array_equal(with_default, base)
    changed = process_pipeline(x, SR, [{**spec, param.name: param.example}])
    assert not np.array_equal(changed, base), f"{param.name}={param.example} changed nothing"
    if param.integer:
        with pytest.raises(RuntimeError, match="^Unable to cast"):
            process_pipeline(x, SR, [{**spec, param.name: float(param.default)}])
