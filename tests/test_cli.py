"""The ondra command end to end, on small generated files."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from _ondra_core import process_pipeline

ONDRA = str(Path(sys.executable).with_name("ondra"))
SR = 22050
CHAIN = [{"type": "gain", "db": -3.0}, {"type": "distortion", "drive": 2.5}, {"type": "clip", "threshold": 0.7}]
CHAIN_OPTIONS = ["-e", "gain", "db=-3", "-e", "distortion", "drive=2.5", "-e", "clip", "threshold=0.7"]


def ondra(*args, cwd=None):
    return subprocess.run([ONDRA, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300)


def tone(frames=4000, channels=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None] / SR
    x = 0.6 * np.sin(2 * np.pi * 440 * t * (1 + np.arange(channels))) + 0.05 * rng.standard_normal((frames, channels))
    return x.astype(np.float32)


@pytest.fixture
def wav(tmp_path):
    path = tmp_path / "in.wav"
    sf.write(path, tone(), SR, subtype="FLOAT")
    return path


@pytest.mark.parametrize("suffix, subtype", [(".wav", "FLOAT"), (".flac", "PCM_24"), (".wav", "PCM_16")])
def test_round_trip_equals_the_core(tmp_path, suffix, subtype):
    src = tmp_path / f"in{suffix}"
    sf.write(src, tone(channels=3), SR, subtype=subtype)
    out = tmp_path / f"out{suffix}"
    result = ondra("process", src, "-o", out, *CHAIN_OPTIONS, "--workers", 2)
    assert result.returncode == 0, result.stderr
    data, _ = sf.read(src, dtype="float32", always_2d=True)
    expected_file = tmp_path / f"expected{suffix}"
    sf.write(expected_file, process_pipeline(data, SR, CHAIN), SR, subtype=subtype)
    info = sf.info(out)
    assert (info.samplerate, info.subtype, info.channels) == (SR, subtype, 3)
    np.testing.assert_array_equal(sf.read(out, dtype="float32")[0], sf.read(expected_file, dtype="float32")[0])


def test_chain_file_equals_effect_options_and_keeps_order(tmp_path, wav):
    chain_file = tmp_path / "chain.json"
    chain_file.write_text(json.dumps(CHAIN[1:]))
    a, b = tmp_path / "a.wav", tmp_path / "b.wav"
    assert ondra("process", wav, "-o", a, "-e", "gain", "db=-3", "--chain", chain_file).returncode == 0
    assert ondra("process", "-e", "gain", "db=-3", *CHAIN_OPTIONS[3:], wav, "-o", b).returncode == 0
    np.testing.assert_array_equal(sf.read(a)[0], sf.read(b)[0])
    np.testing.assert_array_equal(sf.read(a, dtype="float32")[0],
                                  process_pipeline(sf.read(wav, dtype="float32")[0], SR, CHAIN))


def test_batch_with_a_corrupt_file(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(3):
        sf.write(src / f"take{i}.flac", tone(seed=i), SR)
    (src / "broken.wav").write_bytes(b"RIFF\x00\x00\x00\x00WAVEnot really")
    out = tmp_path / "out"
    result = ondra("process", src, "-o", out, *CHAIN_OPTIONS, "-q")
    assert result.returncode == 1
    assert "broken.wav" in result.stderr and "Traceback" not in result.stderr
    assert sorted(p.name for p in out.iterdir()) == ["take0.flac", "take1.flac", "take2.flac"]
    assert "processed 3 of 4 files" in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["-e", "Gain"], "unknown effect type 'Gain' (did you mean 'gain'?); valid types: gain, clip"),
        (["-e", "gain", "db=loud"], "effect #1 (gain): 'db' must be a number, got 'loud'"),
        (["-e", "clip", "-e", "gain", "db"], "input not found: db"),
        (["-e", "gain", "=3"], "-e gain: expected key=value, got '=3'"),
        (["--chain", "missing.json"], "cannot read chain file missing.json"),
    ],
)
def test_chain_errors_are_one_line_usage_errors(tmp_path, wav, args, message):
    result = ondra("process", wav, "-o", tmp_path / "out.wav", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "out.wav").exists()


def test_misspelt_key_is_refused_unless_lenient(tmp_path, wav):
    result = ondra("process", wav, "-o", tmp_path / "out.wav", "-e", "distortion", "driv=3")
    assert result.returncode == 2 and not (tmp_path / "out.wav").exists()
    assert "key 'driv' has no effect on distortion; did you mean 'drive'?" in result.stderr
    result = ondra("process", wav, "-o", tmp_path / "out.wav", "-e", "distortion", "driv=3", "--lenient")
    assert result.returncode == 0
    assert "key 'driv' has no effect on distortion and is ignored; did you mean 'drive'?" in result.stderr


def test_clamped_values_are_warned_about(tmp_path, wav):
    result = ondra("process", wav, "-o", tmp_path / "out.wav", "-e", "delay", "mix=5")
    assert result.returncode == 0
    assert "ondra: warning: effect #1 (delay): Delay: mix=5 is above 1 and becomes 1" in result.stderr


def test_never_overwrites_without_permission(tmp_path, wav):
    before = wav.read_bytes()
    result = ondra("process", wav, "-o", wav, "-e", "gain", "db=6")
    assert result.returncode == 2 and "refusing to overwrite input file" in result.stderr
    assert wav.read_bytes() == before
    assert ondra("process", wav, "-o", wav, "-e", "gain", "db=6", "--overwrite").returncode == 0
    assert wav.read_bytes() != before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]  # no temporary files left


def test_processing_failure_leaves_no_partial_file(tmp_path, wav):
    # A subtype the output format cannot hold is caught before any work.
    result = ondra("process", wav, "-o", tmp_path / "out.flac", "--subtype", "FLOAT")
    assert result.returncode == 2 and "FLOAT is not available for FLAC" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_effects_listing():
    result = ondra("effects")
    assert result.returncode == 0
    for name in ("gain", "clip", "distortion"):
        assert name in result.stdout
    one = ondra("effects", "clip")
    assert one.returncode == 0 and "threshold" in one.stdout and "distortion" not in one.stdout
    assert ondra("effects", "clpi").returncode == 2


def test_effects_json_and_version():
    listing = json.loads(ondra("effects", "--json").stdout)
    assert [t["type"] for t in listing][:3] == ["gain", "clip", "distortion"]
    assert listing[0]["keys"] == [{"name": "db", "default": 0.0, "unit": "dB", "clamp": "none", "integer": False}]
    assert json.loads(ondra("effects", "lowpass", "--json").stdout)[0]["available"] is True
    result = ondra("--version")
    assert result.returncode == 0 and result.stdout.startswith("ondra 0.")


def test_demo_writes_its_files(tmp_path):
    result = ondra("demo", "--out-dir", tmp_path / "demo")
    assert result.returncode == 0, result.stderr
    names = sorted(p.name for p in (tmp_path / "demo").iterdir())
    assert names == ["demo-in.wav", "demo-out.wav", "demo-plot.png"]
    data, sr = sf.read(tmp_path / "demo" / "demo-out.wav")
    assert sr == 48000 and data.shape[1] == 2 and np.isfinite(data).all()


def test_python_dash_m_is_the_same_command():
    # -P: the installed package, not the source tree of the working directory.
    result = subprocess.run([sys.executable, "-P", "-m", "ondra", "effects", "gain"], capture_output=True, text=True)
    assert result.returncode == 0 and "db" in result.stdout


def test_types_stub_matches_the_module_and_package_type_checks():
    root = Path(__file__).resolve().parents[1]
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_ondra_core"],
                              capture_output=True, text=True, cwd=root / "tests")
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    mypy = subprocess.run([sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=root)
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr


def test_warnings_the_sample_rate_brings():
    from ondra.chain import rate_warnings

    chain = [{"type": "delay", "mix": 5}, {"type": "lowpass", "frequency_hz": 12000}]
    assert rate_warnings(chain, 48000) == []
    assert rate_warnings(chain, 22050) == [
        "effect #2 (lowpass): Lowpass: frequency_hz=12000 is above 11002.95 (0.499 x 22050 Hz) and becomes 11002.95"]
