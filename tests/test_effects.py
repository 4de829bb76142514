"""ondra.effects: the generated classes, their checks and their clamp
warnings, checked against the catalogue and the core."""

import inspect
import pickle
import warnings
from pathlib import Path

import numpy as np
import pytest

import ondra
from harness import run_chain
from ondra import effects
from ondra._effects import limits_of, stub_text
from ondra.catalog import EFFECTS

ROOT = Path(__file__).resolve().parents[1]
SR = 48000


def test_one_class_per_type_with_keyword_only_signature():
    assert len(effects.__all__) == len(EFFECTS) + 2
    for name in ("Gain", "Clip", "Distortion", "Lowpass", "PeakEq", "LowShelf", "DynamicEq", "Deesser",
                 "UpwardCompression", "NoiseGate", "TransientShaper", "PingPongDelay", "AutoPan",
                 "StereoWidth", "RotarySpeaker"):
        assert issubclass(getattr(effects, name), ondra.Effect)
    sig = inspect.signature(effects.Compressor)
    assert str(sig) == ("(*, threshold_db: float = -18.0, ratio: float = 4.0, attack_ms: float = 10.0, "
                        "release_ms: float = 80.0, makeup_db: float = 0.0) -> None")
    assert inspect.signature(effects.Lowpass).parameters["stages"].annotation is int
    doc = effects.Compressor.__doc__
    assert "threshold_db (float, default -18.0 dB)" in doc and "ratio (float, default 4.0); at least 1" in doc
    with pytest.raises(TypeError):
        effects.Gain(3.0)  # keyword-only


def test_stub_is_in_sync_with_the_catalogue():
    assert (ROOT / "ondra" / "effects.pyi").read_text(encoding="utf-8") == stub_text(), \
        "ondra/effects.pyi is out of date: run .venv/bin/python scripts/effects_stub.py"


@pytest.mark.parametrize("type_name", list(EFFECTS))
def test_spec_of_every_class_runs_in_the_core_as_the_dict(type_name):
    cls = ondra.Effect.from_spec({"type": type_name}).__class__
    info = EFFECTS[type_name]
    values = {p.name: p.example for p in info.params}
    effect = cls(**values)
    assert effect.spec() == {"type": type_name, **values}
    assert ondra.Effect.from_spec(effect.spec()) == effect
    x = np.random.default_rng(1).standard_normal((2000, 2)).astype(np.float32) * 0.3
    np.testing.assert_array_equal(run_chain(x, SR, [effect.spec()]),
                                  run_chain(x, SR, [{"type": type_name, **values}]))
    assert cls() == cls(**{p.name: p.default for p in info.params})
    assert cls().spec() == {"type": type_name}


@pytest.mark.parametrize("call, message", [
    (lambda: effects.Compressor(treshold_db=-40),
     "Compressor() got an unexpected keyword argument 'treshold_db'; did you mean 'threshold_db'?"),
    (lambda: effects.Gain(db="3"), "Gain: db must be a real number, got '3'"),
    (lambda: effects.Gain(db=None), "Gain: db must be a real number, got None"),
    (lambda: effects.Gain(db=True), "Gain: db must be a number, got True"),
    (lambda: effects.Lowpass(stages=2.0), "Lowpass: stages must be a whole number (an int), got 2.0"),
    (lambda: effects.Gain(db=1j), "Gain: db must be a real number"),
    (lambda: ondra.Effect.from_spec({"type": "compressor", "treshold_db": -40}), "did you mean 'threshold_db'"),
])
def test_bad_keywords_and_values_raise_type_error_naming_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


def test_unknown_type_and_attribute_access():
    with pytest.raises(ValueError, match="unknown effect type 'Gain' \\(did you mean 'gain'\\?\\)"):
        ondra.Effect.from_spec({"type": "Gain"})
    comp = effects.Compressor(ratio=np.int64(3), threshold_db=np.float32(-20))
    assert comp.ratio == 3.0 and type(comp.ratio) is float and comp.attack_ms == 10.0
    assert effects.Lowpass(stages=np.int32(2)).spec() == {"type": "lowpass", "stages": 2}
    comp.ratio = 6
    assert comp.spec() == {"type": "compressor", "threshold_db": -20.0, "ratio": 6.0}
    with pytest.raises(TypeError, match="did you mean 'ratio'"):
        comp.ration = 2
    with pytest.raises(AttributeError):
        comp.nothing  # noqa: B018
    assert repr(comp) == "Compressor(threshold_db=-20.0, ratio=6.0)"
    assert "<b>-20.0</b>" in comp._repr_html_() and "attack_ms" in comp._repr_html_()
    restored = pickle.loads(pickle.dumps(comp))
    assert restored == comp and type(restored) is effects.Compressor


def _bounds(param, sample_rate):
    """(beyond, bound) pairs for each bound the catalogue's clamp states."""
    limits = limits_of(param)
    pairs = []
    if limits.low is not None:
        below = limits.low / 10 if limits.absolute else limits.low - max(1.0, abs(limits.low))
        pairs.append((below, limits.low))
        if limits.absolute:
            pairs.append((-below, limits.low))
    if limits.high is not None:
        pairs.append((limits.high + 1.0, limits.high))
    if limits.high_per_rate is not None:
        pairs.append((sample_rate * 0.75, np.float32(limits.high_per_rate) * np.float32(sample_rate)))
    if limits.min_samples is not None:
        pairs.append((limits.min_samples * 1000.0 / sample_rate / 4, limits.min_samples * 1000.0 / sample_rate))
    if param.integer:
        pairs = [(int(a), int(b)) for a, b in pairs]
    return pairs


BOUNDED = [(t.name, p) for t in EFFECTS.values() for p in t.params if limits_of(p).bounded]


@pytest.mark.parametrize("type_name, param", BOUNDED, ids=[f"{t}.{p.name}" for t, p in BOUNDED])
def test_clamps_read_from_the_catalogue_are_the_cores(type_name, param):
    """A value beyond each bound gives the bound's output, and is warned about."""
    rng = np.random.default_rng(5)
    x = (0.3 * rng.standard_normal((4800, 2))).astype(np.float32)
    x[:2400] *= 3
    for beyond, bound in _bounds(param, SR):
        spec = {"type": type_name, **param.probe}
        if limits_of(param).min_samples is not None and EFFECTS[type_name].param("depth_ms"):
            spec["depth_ms"] = 0.0  # the sweep's read position is floored at a sample, not the base delay
        np.testing.assert_array_equal(run_chain(x, SR, [{**spec, param.name: beyond}]),
                                      run_chain(x, SR, [{**spec, param.name: float(bound)
                                                         if not param.integer else bound}]),
                                      err_msg=f"{param.name}={beyond} vs {bound}")
        with pytest.warns(ondra.ClampWarning, match=f"{param.name}="):
            ondra.validate([{**spec, param.name: beyond}], sample_rate=SR)


def test_clamp_warnings_say_what_the_value_becomes():
    with pytest.warns(ondra.ClampWarning, match=r"Delay: mix=5 is above 1 and becomes 1") as record:
        effects.Delay(mix=5)
    assert record[0].filename == __file__  # points at the caller's line
    with pytest.warns(ondra.ClampWarning, match=r"Compressor: ratio=0.5 is below 1 and becomes 1"):
        effects.Compressor(ratio=0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        low = effects.Lowpass(frequency_hz=30000)  # the rate is not known yet
        effects.Clip(threshold=-0.5)  # the core takes the absolute value: no clamp
        effects.Gain(db=float("nan"))
    with pytest.warns(ondra.ClampWarning, match=r"frequency_hz=30000 is above 23952 \(0.499 x 48000 Hz\)"):
        ondra.Chain([low])(np.zeros(16, np.float32), SR)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ondra.ClampWarning)
        with pytest.raises(ondra.ClampWarning):
            effects.Tremolo(depth=2)


def test_stub_lets_mypy_check_user_code(tmp_path):
    import subprocess
    import sys

    user = tmp_path / "user.py"
    user.write_text("from ondra.effects import Compressor, Lowpass\n"
                    "ok = Compressor(threshold_db=-20, ratio=3)\n"
                    "ratio: float = ok.ratio\n"
                    "Compressor(treshold_db=-40)\n"
                    "Lowpass(stages=2.5)\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert 'Unexpected keyword argument "treshold_db" for "Compressor"' in result.stdout, result.stdout
    assert 'Argument "stages" to "Lowpass" has incompatible type "float"; expected "int"' in result.stdout
    assert "Found 2 errors" in result.stdout
