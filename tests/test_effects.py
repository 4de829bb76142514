"""ondra.effects: the generated classes, their checks, refusals and clamp
warnings, checked against the catalogue and the core."""

import importlib.util
import inspect
import pickle
import warnings
from pathlib import Path

import numpy as np
import pytest

import ondra
from ondra import effects
from ondra._native import process
from ondra.catalog import EFFECTS

ROOT = Path(__file__).resolve().parents[1]
SR = 48000


def script(name):
    """A module of scripts/ (the generators of the stub and the type docs)."""
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
    assert (ROOT / "ondra" / "effects.pyi").read_text(encoding="utf-8") == script("effects_stub").stub_text(), \
        "ondra/effects.pyi is out of date: run .venv/bin/python -P scripts/effects_stub.py"


@pytest.mark.parametrize("type_name", list(EFFECTS))
def test_spec_of_every_class_runs_in_the_core_as_the_dict(type_name):
    cls = ondra.Effect.from_spec({"type": type_name}).__class__
    info = EFFECTS[type_name]
    values = {p.name: p.example for p in info.params if p.numeric}
    effect = cls(**values)
    assert effect.spec() == {"type": type_name, **values}
    assert ondra.Effect.from_spec(effect.spec()) == effect
    x = np.random.default_rng(1).standard_normal((2000, 2)).astype(np.float32) * 0.3
    np.testing.assert_array_equal(process(x, SR, [effect.spec()]), process(x, SR, [{"type": type_name, **values}]))
    assert cls() == cls(**{p.name: p.default for p in info.params if p.numeric})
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
    """(beyond, bound) pairs for each bound the catalogue's numbers state."""
    pairs = []
    if param.low is not None:
        below = param.low / 10 if param.absolute else param.low - max(1.0, abs(param.low))
        pairs.append((below, param.low))
        if param.absolute:
            pairs.append((-below, param.low))
    if param.high is not None:
        pairs.append((param.high + 1.0, param.high))
    if param.high_per_rate is not None:
        pairs.append((sample_rate * 0.75, np.float32(param.high_per_rate) * np.float32(sample_rate)))
    if param.low_samples is not None:
        pairs.append((param.low_samples * 1000.0 / sample_rate / 4, param.low_samples * 1000.0 / sample_rate))
    if param.integer:
        pairs = [(int(a), int(b)) for a, b in pairs]
    return pairs


BOUNDED = [(t.name, p) for t in EFFECTS.values() for p in t.params if p.clamped]


@pytest.mark.parametrize("type_name, param", BOUNDED, ids=[f"{t}.{p.name}" for t, p in BOUNDED])
def test_clamps_in_the_catalogue_are_the_cores(type_name, param):
    """A value beyond each bound gives the bound's output, and is warned about."""
    rng = np.random.default_rng(5)
    x = (0.3 * rng.standard_normal((4800, 2))).astype(np.float32)
    x[:2400] *= 3
    for beyond, bound in _bounds(param, SR):
        spec = {"type": type_name, **param.probe}
        if param.low_samples is not None and EFFECTS[type_name].param("depth_ms"):
            spec["depth_ms"] = 0.0  # the sweep's read position is floored at a sample, not the base delay
        np.testing.assert_array_equal(process(x, SR, [{**spec, param.name: beyond}]),
                                      process(x, SR, [{**spec, param.name: float(bound)
                                                       if not param.integer else bound}]),
                                      err_msg=f"{param.name}={beyond} vs {bound}")
        with pytest.warns(ondra.ClampWarning, match=f"{param.name}="):
            ondra.validate([{**spec, param.name: beyond}], sample_rate=SR)


ROUNDED = [(t.name, p) for t in EFFECTS.values() for p in t.params if p.rounds]


@pytest.mark.parametrize("type_name, param", ROUNDED, ids=[f"{t}.{p.name}" for t, p in ROUNDED])
def test_keys_rounded_to_whole_samples(type_name, param):
    """A value 0.3 samples past a whole number of samples, and 0.4 short of
    the next, gives that whole number's output (rounded to the nearest)."""
    x = np.random.default_rng(6).standard_normal((3000, 2)).astype(np.float32)
    ms_per_sample = 1000.0 / SR
    whole = process(x, SR, [{"type": type_name, param.name: 20 * ms_per_sample}])
    for samples in (20.3, 19.6):
        np.testing.assert_array_equal(process(x, SR, [{"type": type_name, param.name: samples * ms_per_sample}]),
                                      whole)
    assert not np.array_equal(process(x, SR, [{"type": type_name, param.name: 20.6 * ms_per_sample}]), whole)


NUMERIC = [(t.name, p) for t in EFFECTS.values() for p in t.params if p.numeric]


@pytest.mark.parametrize("type_name, param", NUMERIC, ids=[f"{t}.{p.name}" for t, p in NUMERIC])
def test_every_key_refuses_what_is_outside_its_range(type_name, param):
    """Each row states a range that holds its default, its example and its
    clamp's bounds; NaN, infinities, values beyond the range and ints too
    large for the core are refused naming the effect and the key, before
    anything reaches the core."""
    assert param.refuse_below < param.refuse_above and np.isfinite([param.refuse_below, param.refuse_above]).all()
    for value in (param.default, param.example, param.low, param.high):
        assert value is None or param.refuse_below <= value <= param.refuse_above, value
    cls = ondra.Effect.from_spec({"type": type_name}).__class__
    where = f"{cls.__name__}: {param.name}"
    beyond = [10**400, -(10**400), int(param.refuse_above) + 1 if param.integer else param.refuse_above * 2]
    if not param.integer:
        beyond += [float("nan"), float("inf"), -float("inf"), np.float32("inf")]
    for value in beyond:
        with pytest.raises(ValueError, match=f"^{where}"):
            cls(**{param.name: value})
        with pytest.raises(ValueError, match=f"^effect #1: {where}"):
            ondra.Chain([{"type": type_name, param.name: value}])
    edge = param.refuse_above if not param.integer else int(param.refuse_above)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ondra.ClampWarning)
        assert cls(**{param.name: edge}).spec()[param.name] == edge  # the range's own ends are accepted


def test_catalogue_words_come_from_its_numbers():
    info = {name: {p.name: p for p in t.params} for name, t in EFFECTS.items()}
    assert [info["lowpass"]["frequency_hz"].clamp_text(), info["clip"]["threshold"].clamp_text(),
            info["delay"]["delay_ms"].clamp_text(), info["chorus"]["delay_ms"].clamp_text(),
            info["transient_shaper"]["attack"].clamp_text(), info["gain"]["db"].clamp_text(),
            info["chorus"]["depth_ms"].clamp_text(), info["high_shelf"]["slope"].clamp_text()] == [
        "5 Hz to 0.499 x sample rate (never below 5 Hz)", "absolute value, at least 0.0001",
        "rounded to whole samples, at least 1 sample", "at least 0.001 ms and 1 sample", "-1 to 2", "none",
        "none; a negative depth sweeps below the base delay",
        "at least 0.001; a slope too steep for the gain acts as 1"]
    assert info["lowpass"]["frequency_hz"].bounds(8) == (5.0, None)  # the floor wins below 10 Hz
    assert info["lowpass"]["frequency_hz"].bounds(48000) == (5.0, 23952.0)
    assert info["chorus"]["delay_ms"].bounds(48000) == (1000 / 48000, None)  # one sample is above 0.001 ms
    assert info["chorus"]["delay_ms"].bounds(2**31 - 1) == (0.001, None)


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
