"""The Python catalogue of effect types agrees with the core: every key is
read with its default, in table order, and acts at its example value. Types
are run through ondra._native.process, which has the core's types (with
their bits) and the package's own."""

import numpy as np
import pytest

from _ondra_core import process_pipeline
from ondra._native import effect_catalog, process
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


CATALOGUED = [(t.name, p) for t in EFFECTS.values() for p in t.params if p.numeric]


def audio_keys(type_name):
    """A short decaying response for each audio key of the type (an impulse
    response), so that its other keys have something to act on."""
    ir = np.exp(-np.arange(2000) / 300.0) * np.random.default_rng(5).standard_normal(2000)
    return {p.name: ir.astype(np.float32) for p in EFFECTS[type_name].params if not p.numeric}


def test_catalogue_names():
    assert len(TYPE_NAMES) == len(set(TYPE_NAMES)) and set(EFFECTS) == set(TYPE_NAMES)
    core = [name for name in TYPE_NAMES if EFFECTS[name].core]
    assert len(core) == 29 and tuple(core) == TYPE_NAMES[:29]  # _ondra_core's fixed types come first
    for name in TYPE_NAMES:
        # Each registry builds its types (an empty buffer still decodes the spec).
        run = process_pipeline if EFFECTS[name].core else process
        assert run(np.zeros((0, 1), np.float32), 48000, [{"type": name}]).shape == (0, 1)
        assert is_available(name), name
    for name in TYPE_NAMES[29:]:
        with pytest.raises(RuntimeError, match=f"^Unknown effect type: {name}$"):
            process_pipeline(np.zeros((0, 1), np.float32), 48000, [{"type": name}])
    assert not is_available("Gain")
    with pytest.raises(RuntimeError, match="^Unknown effect type: Gain$"):
        process_pipeline(np.zeros((0, 1), np.float32), 48000, [{"type": "Gain"}])


@pytest.mark.parametrize("type_name, param", CATALOGUED, ids=[f"{t}.{p.name}" for t, p in CATALOGUED])
def test_each_key_is_read_with_its_default(type_name, param):
    x = probe_signal()
    spec = {"type": type_name, **audio_keys(type_name), **param.probe}
    base = process(x, SR, [spec])
    with_default = process(x, SR, [{**spec, param.name: param.default}])
    np.testing.assert_array_equal(with_default, base)
    changed = process(x, SR, [{**spec, param.name: param.example}])
    assert not np.array_equal(changed, base), f"{param.name}={param.example} changed nothing"
    if param.integer:
        with pytest.raises(RuntimeError, match="^Unable to cast"):
            process(x, SR, [{**spec, param.name: float(param.default)}])


def test_catalogue_is_the_core_table():
    # The catalogue is the core's export, one record per type the core knows;
    # a type the factory builds but the table lacks (or the reverse) fails here.
    records = effect_catalog()
    assert tuple(r["name"] for r in records) == TYPE_NAMES
    for record in records:
        keys = [p["key"] for p in record["params"]]
        assert len(keys) == len(set(keys)), record["name"]
        assert {p.name for p in EFFECTS[record["name"]].params} <= set(keys)


class Recorded:
    """A number that notes its key when the core converts it."""

    def __init__(self, key, value, log):
        self.key, self.value, self.log = key, value, log

    def __float__(self):
        self.log.append(self.key)
        return float(self.value)

    def __index__(self):
        self.log.append(self.key)
        return int(self.value)


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_core_reads_the_table_keys_in_table_order(type_name):
    info = EFFECTS[type_name]
    defaults = {p["key"]: p["default"] for r in effect_catalog() if r["name"] == type_name for p in r["params"]
                if p["kind"] != "audio"}
    log = []
    spec = {"type": type_name, **{k: Recorded(k, v, log) for k, v in defaults.items()}}
    x = probe_signal()
    np.testing.assert_array_equal(process(x, SR, [spec]), process(x, SR, [{"type": type_name}]))
    assert tuple(log) == tuple(k for k in info.keys_read if k in defaults)


READ_BUT_INERT = [(t.name, k) for t in EFFECTS.values() for k in t.keys_read if t.param(k) is None]


@pytest.mark.parametrize("type_name, key", READ_BUT_INERT, ids=[f"{t}.{k}" for t, k in READ_BUT_INERT])
def test_keys_read_without_effect_change_nothing(type_name, key):
    x = probe_signal()
    probe = {"gain_db": -9.0} if "gain_db" in EFFECTS[type_name].keys_read and key != "gain_db" else {}
    spec = {"type": type_name, **probe}
    base = process(x, SR, [spec])
    for value in (3, 0.25):
        np.testing.assert_array_equal(process(x, SR, [{**spec, key: value}]), base)
