"""The ondra command end to end, on small generated files."""

import errno
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import ondra as ondra_lib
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
        (["-e", "gain", "db=loud"], "effect #1: Gain: db must be a real number, got 'loud'"),
        (["-e", "gain", "db=nan"], "effect #1: Gain: db is NaN (not a number)"),
        (["-e", "clip", "-e", "lowpass", "frequency_hz=2e7"],
         "effect #2: Lowpass: frequency_hz=20000000 is outside -10000000 to 10000000 Hz, the range it accepts"),
        (["-e", "lowpass", f"stages={2**40}"], "effect #1: Lowpass: stages=1099511627776 is outside -4096 to 4096"),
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
    assert "ondra: warning: effect #1: Delay: mix=5 is above 1 and becomes 1" in result.stderr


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
    assert listing[0]["keys"] == [{"name": "db", "kind": "number", "integer": False, "default": 0.0, "unit": "dB",
                                   "clamp": "none", "low": None, "high": None, "high_per_rate": None,
                                   "low_samples": None, "absolute": False, "rounds": False, "note": "",
                                   "refuse_below": -1000.0, "refuse_above": 1000.0}]
    [frequency] = [k for k in json.loads(ondra("effects", "lowpass", "--json").stdout)[0]["keys"]
                   if k["name"] == "frequency_hz"]
    assert (frequency["low"], frequency["high_per_rate"], frequency["clamp"]) == (
        5.0, 0.499, "5 Hz to 0.499 x sample rate (never below 5 Hz)")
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


def test_python_dash_m_is_the_same_command(tmp_path):
    # Run outside the source tree, which has no built native module.
    result = subprocess.run([sys.executable, "-m", "ondra", "effects", "gain"], capture_output=True, text=True,
                            cwd=tmp_path)
    assert result.returncode == 0 and "db" in result.stdout


def test_types_stub_matches_the_module_and_package_type_checks():
    root = Path(__file__).resolve().parents[1]
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_ondra_core"],
                              capture_output=True, text=True, cwd=root / "tests")
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    mypy = subprocess.run([sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=root)
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr


# --- streaming, interrupts and file safety ---------------------------------------


def test_tail_appends_the_ring_out(tmp_path, wav):
    out = tmp_path / "out.wav"
    chain = ["-e", "delay", "delay_ms=200", "feedback=0.6", "-e", "lowpass", "frequency_hz=3000"]
    result = ondra("process", wav, "-o", out, *chain, "--tail", "0.5", "--block-size", "512", "-q")
    assert result.returncode == 0, result.stderr
    assert f"({4000 + SR // 2} frames x 2 ch at {SR} Hz)" in result.stderr
    x, _ = sf.read(wav, dtype="float32")
    x = np.concatenate([x, np.zeros((SR // 2, x.shape[1]), np.float32)])
    expected = process_pipeline(x, SR, [{"type": "delay", "delay_ms": 200, "feedback": 0.6},
                                        {"type": "lowpass", "frequency_hz": 3000}], 512)
    np.testing.assert_array_equal(sf.read(out, dtype="float32")[0], expected)
    assert np.abs(expected[-SR // 2:]).max() > 0.01  # the echoes ring on after the input


@pytest.fixture(scope="module")
def slow_job(tmp_path_factory):
    """A file and a chain that take many seconds, so a signal arrives mid-job."""
    folder = tmp_path_factory.mktemp("slow")
    src = folder / "long.wav"
    sf.write(src, tone(frames=4_000_000, channels=1), 48000, subtype="PCM_16")
    chain = folder / "chain.json"
    chain.write_text(json.dumps([{"type": "phaser"}] * 20))  # about 0.2 s per chunk, many seconds in all
    return src, chain


def wait_for_output(proc, text, timeout=60):
    seen = b""
    deadline = time.monotonic() + timeout
    while text not in seen:
        assert time.monotonic() < deadline and proc.poll() is None, seen
        seen += os.read(proc.stderr.fileno(), 4096)
    return seen


def wait_until(proc, ready, timeout=60):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline and proc.poll() is None, proc.communicate()
        time.sleep(0.02)


@pytest.mark.parametrize("sig, code, word", [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated"),
                                             (signal.SIGHUP, 129, "hung up")])
@pytest.mark.parametrize("phase", ["start-up", "one file", "batch", "reading stdin", "plotting"])
def test_a_signal_stops_every_phase_promptly_and_leaves_nothing(tmp_path, slow_job, sig, code, word, phase):
    """Each phase is reached (polled for), then the signal: the command ends
    within about a second with 128 + the signal, one line, no temporary or
    half-written file (a plot interrupted is not written; the audio output
    finished before it stays)."""
    src, chain = slow_job
    out_dir, spool = tmp_path / "out", tmp_path / "tmp"
    out_dir.mkdir()
    spool.mkdir()
    stdin = None
    if phase == "batch":
        inputs = tmp_path / "in"
        inputs.mkdir()
        for i in range(4):
            os.link(src, inputs / f"take{i}.wav")
        args = [inputs, "-o", out_dir, "--jobs", 2, "--chain", chain]
    elif phase == "reading stdin":  # a producer that has not written yet
        args, stdin = ["-", "-o", out_dir / "out.wav", "-e", "gain"], subprocess.PIPE
    elif phase == "plotting":  # a long file's spectrograms, after its (quick) output
        args = [src, "-o", out_dir / "out.wav", "-q", "-e", "gain", "--plot", out_dir / "plot.png"]
    else:
        args = [src, "-o", out_dir / "out.wav", "--chain", chain]
    proc = subprocess.Popen([ONDRA, "process", *map(str, args)], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, "TMPDIR": str(spool)})
    if phase == "start-up":  # the handlers are set (SIGHUP is caught): the command's modules are being imported
        wait_until(proc, lambda: int(Path(f"/proc/{proc.pid}/status").read_text().split("SigCgt:")[1].split()[0],
                                     16) & (1 << (signal.SIGHUP - 1)))
    elif phase == "reading stdin":
        wait_until(proc, lambda: any(spool.iterdir()))
        time.sleep(0.2)
    elif phase == "plotting":
        wait_until(proc, lambda: (out_dir / "out.wav").exists())
    else:
        wait_for_output(proc, b"files" if phase == "batch" else b"frame")
        time.sleep(0.3)
    start = time.monotonic()
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    elapsed = time.monotonic() - start
    assert proc.returncode == code, err.decode()
    assert f"ondra: {word}".encode() in err and b"Traceback" not in err
    assert elapsed < 3.0  # about a second, with room for a busy machine
    assert [p.name for p in out_dir.iterdir()] == (["out.wav"] if phase == "plotting" else [])
    assert phase != "start-up" or err.decode().splitlines() == [f"ondra: {word}; no output was left half-written"]
    assert list(spool.iterdir()) == []


@pytest.mark.parametrize("batch", [False, True], ids=["one file", "batch"])
def test_the_next_run_removes_what_a_killed_run_left_and_never_a_live_runs_files(tmp_path, slow_job, wav, batch):
    """SIGKILL leaves a temporary file; a run that starts while another
    writes into the same folder leaves that one's file alone; once its owner
    is dead, the next run into the folder removes it, whatever its age."""
    src, chain = slow_job
    out = tmp_path / "out"
    out.mkdir()
    target = [src, "-o", out] if batch else [src, "-o", out / "long.wav"]
    killed = subprocess.Popen([ONDRA, "process", *map(str, target), "-q", "--chain", str(chain)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(killed, lambda: any(out.iterdir()))
    [leftover] = list(out.iterdir())
    assert leftover.name.startswith(".long.wav.")
    quick = ["process", wav, "-o", out / "quick.wav", "-e", "gain", "-q"]
    assert ondra(*quick).returncode == 0
    assert leftover.exists() and killed.poll() is None  # a live run's file
    killed.kill()
    killed.wait(timeout=20)
    assert leftover.exists()
    assert ondra(*quick, "--overwrite").returncode == 0
    assert sorted(p.name for p in out.iterdir()) == ["quick.wav"]


def test_an_input_cut_short_while_it_is_read_is_warned_with_both_counts(tmp_path, slow_job):
    src, chain = slow_job
    source, out = tmp_path / "shrinks.wav", tmp_path / "out.wav"
    source.write_bytes(src.read_bytes())
    promised = sf.info(source).frames
    proc = subprocess.Popen([ONDRA, "process", source, "-o", out, "-q", "--chain", chain], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    wait_until(proc, lambda: any(p.name.startswith(".out.wav.") for p in tmp_path.iterdir()))
    os.truncate(source, source.stat().st_size // 2)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    held = sf.info(out).frames
    lines = err.splitlines()  # (the chain also clips, and says so)
    assert held < promised and lines[0] == (
        f"ondra: warning: {source} ended after {held} of the {promised} frames its header promised (cut short "
        "while it was read?); the output holds those frames")
    assert lines[-1] == f"{source} -> {out} ({held} frames x 1 ch at 48000 Hz)"


@pytest.mark.parametrize("make, warned", [
    ("sox to a pipe: the header's sizes are placeholders", False),
    ("junk after complete data", False),
    ("a damaged chunk after complete data", False),
    ("cut off in its data", True),
])
def test_only_a_short_data_chunk_is_warned_about(tmp_path, make, warned):
    x = tone(frames=4000)
    sf.write(tmp_path / "ok.wav", x, SR, subtype="PCM_16")
    data = (tmp_path / "ok.wav").read_bytes()
    if make.startswith("sox"):  # RIFF and data sizes as SoX writes them when it cannot seek back
        data = data[:4] + (0x7FFFF000 + 36).to_bytes(4, "little") + data[8:40] + (0x7FFFF000).to_bytes(4, "little") \
            + data[44:]
    elif make.startswith("junk"):
        data += os.urandom(1000)
    elif make.startswith("a damaged"):
        data += b"LIST" + (10**8).to_bytes(4, "little") + b"abc"
    else:
        data = data[:-1000]
    (tmp_path / "in.wav").write_bytes(data)
    result = ondra("process", tmp_path / "in.wav", "-o", tmp_path / "out.wav", "-q", "-e", "gain")
    assert result.returncode == 0, result.stderr
    assert ("warning" in result.stderr) == warned, result.stderr
    frames = sf.info(tmp_path / "out.wav").frames
    assert frames == (4000 - 250 if warned else 4000)


@pytest.mark.parametrize("args, refused", [
    (["--version"], {"numpy", "soundfile", "_ondra_core", "ondra._native", "importlib.metadata"}),
    (["process", "{wav}", "-o", "{out}", "-q", "-e", "gain"],
     {"scipy", "dask", "distributed", "tqdm", "matplotlib", "importlib.metadata"}),
])
def test_start_up_imports_only_what_the_command_needs(tmp_path, wav, args, refused):
    args = [a.format(wav=wav, out=tmp_path / "out.wav") for a in args]
    result = subprocess.run([sys.executable, "-P", "-X", "importtime", "-m", "ondra", *args], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    imported = {line.split("|")[-1].strip() for line in result.stderr.splitlines() if line.startswith("import time:")}
    assert {name for name in imported if name.split(".")[0] in refused or name in refused} == set()


@pytest.mark.parametrize("damage", ["zeros and junk mid-stream", "a header and one empty frame"])
def test_a_damaged_mp3_is_named_as_such_and_the_decoder_stays_quiet(tmp_path, damage):
    if "MP3" not in sf.available_formats():
        pytest.skip("libsndfile without MP3")
    sf.write(tmp_path / "good.mp3", tone(frames=3 * SR, channels=1), SR)
    good = (tmp_path / "good.mp3").read_bytes()
    bad = good[:5000] + bytes(4000) + b"\xff\xfb junk" * 300 + good[9000:] if damage.startswith("zeros") else \
        b"ID3\x03\x00\x00\x00\x00\x00\x10" + bytes(16) + b"\xff\xfb\x90\x00" + bytes(2000)
    (tmp_path / "bad.mp3").write_bytes(bad)
    result = ondra("process", "bad.mp3", "-o", "out.wav", "-e", "gain", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1:] == [
        "ondra: error: cannot read bad.mp3: MP3 data damaged (the decoder found no frames it could read)"]
    assert not any(line.startswith(("Note:", "Warning:", "[src/")) for line in result.stderr.replace("\r", "\n")
                   .splitlines()), result.stderr


def test_outputs_get_the_umask_mode_and_overwrite_keeps_the_mode(tmp_path, wav):
    out, plot = tmp_path / "out.wav", tmp_path / "plot.png"

    def run(*extra):
        return subprocess.run([ONDRA, "process", str(wav), "-o", str(out), *extra], capture_output=True,
                              text=True, preexec_fn=lambda: os.umask(0o027))

    result = run("--plot", str(plot))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(out.stat().st_mode) == 0o640 and stat.S_IMODE(plot.stat().st_mode) == 0o640
    out.chmod(0o604)
    assert run("-e", "gain", "db=-1", "--overwrite").returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o604


@pytest.mark.parametrize(
    "output, extra, message",
    [
        ("missing/out.wav", [], "output folder missing does not exist"),
        ("out.mp4", [], "unknown output format for out.mp4"),
        ("wide.ogg", [], "wide.ogg: OGG (VORBIS) files hold at most 255 channels, not 256"),
        ("out.wav", ["--block-size", str(2**64)], "--block-size must be a whole number from 0 to 18446744073709551615"),
        ("out.wav", ["--workers", str(2**32)], "--workers must be a whole number from 0 to 4294967295"),
        ("out.wav", ["--tail", "-1"], "--tail must be a finite number of seconds"),
        ("out.wav", ["--plot", "taken.png"], "plot taken.png exists (pass --overwrite to replace it)"),
        ("out.wav", ["--plot", "p.xyz"], "unknown plot format for p.xyz"),
        ("out.wav", ["--normalize-lufs", "-16", "--normalize-peak", "-1"],
         "--normalize-lufs and --normalize-peak exclude each other: choose one"),
        ("out.wav", ["--normalize-peak", "nan"], "--normalize-peak must be a finite number (dBFS), not nan"),
    ],
)
def test_checks_before_reading_are_one_line_usage_errors(tmp_path, output, extra, message):
    sf.write(tmp_path / "wide.wav", np.zeros((8, 256), np.float32), SR, subtype="PCM_16")
    (tmp_path / "taken.png").write_bytes(b"mine")
    result = ondra("process", "wide.wav", "-o", output, *extra, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert result.stderr.strip() == f"ondra: error: {message}" or message in result.stderr.splitlines()[-1]
    assert len(result.stderr.strip().splitlines()) == 1 and ".part" not in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.png", "wide.wav"]


BIG = "1" + "0" * 400


@pytest.mark.parametrize("args, message", [
    (["--chain", '[{"type": "lowpass", "stages": 99999999999999999999999}]'],
     "effect #1: Lowpass: stages=9999999...(23 digits) is outside -4096 to 4096, the range it accepts"),
    (["--chain", f'[{{"type": "gain", "db": {BIG}}}]'],
     "effect #1: Gain: db=1000000...(401 digits) is outside -1000 to 1000 dB, the range it accepts"),
    (["--chain", '[{"type": "delay", "delay_ms": Infinity}]'],
     "effect #1: Delay: delay_ms=inf is outside -3600000 to 3600000 ms, the range it accepts"),
    (["--chain", "[" * 50_000 + "]" * 50_000], "chain JSON is nested too deeply to be a chain"),
    (["--chain", '[{"type": "compressor", "ratio": 3, "ratio": 4}]'], "chain JSON: key 'ratio' given twice"),
    (["-e", "gain", "db=inf"], "effect #1: Gain: db=inf is outside -1000 to 1000 dB"),
    (["-e", "gain", "db=1e400"], "effect #1: Gain: db=inf is outside -1000 to 1000 dB"),
    (["-e", "compressor", "ratio=3", "ratio=4"], "-e compressor: ratio given twice (ratio=3 and ratio=4)"),
    (["-e", "highpass", "80"], "input not found: 80 (an effect's value? write it as key=value"),
    (["--tail", "1e30", "-e", "gain"], "--tail must be a finite number of seconds from 0 to 3600, or 'auto', not 1e+30"),
    (["--tail", "inf", "-e", "gain"], "--tail must be a finite number of seconds from 0 to 3600, or 'auto', not inf"),
    (["--block-size", "2000000", "-e", "dynamic_eq"],
     "--block-size must be at most 1048576 frames with dynamic_eq (it holds whole blocks in memory), not 2000000"),
])
def test_hostile_values_are_usage_errors_before_any_work(tmp_path, wav, args, message):
    result = subprocess.run([ONDRA, "process", wav, "-o", tmp_path / "out.wav", "-q", *args], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith(f"ondra: error: {message}"), line
    assert sorted(p.name for p in tmp_path.iterdir()) == [wav.name]


def test_a_ceiling_above_full_scale_is_kept_for_float_and_reported_where_it_clips(tmp_path, wav):
    """limiter ceiling_db=3 is a level a float output holds; a PCM output
    clips it at full scale, and says so."""
    chain = ["-e", "gain", "db=12", "-e", "limiter", "ceiling_db=3"]
    for subtype, warned in (("FLOAT", False), ("PCM_16", True)):
        result = ondra("process", wav, "-o", tmp_path / f"{subtype}.wav", "--subtype", subtype, "-q", *chain)
        assert result.returncode == 0, result.stderr
        assert ("samples clipped at the full scale of PCM_16" in result.stderr) == warned, result.stderr


@pytest.fixture(params=["tmpfs", "RLIMIT_FSIZE"])
def small_disk(request, tmp_path):
    """(folder, preexec_fn, errno) of a disk that fills after 256 KiB: a real
    tmpfs where this user may mount one, else a file size limit on the
    process (the same failing write() as far as the writer can tell, with
    EFBIG for ENOSPC)."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if request.param == "tmpfs":
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", folder],
                          capture_output=True).returncode != 0:
            pytest.skip("cannot mount a tmpfs here")
        request.addfinalizer(lambda: subprocess.run(["umount", folder], check=True))
        yield folder, None, errno.ENOSPC
    else:
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        yield folder, limit, errno.EFBIG


@pytest.mark.parametrize("suffix", ["wav", "flac"])
def test_a_full_disk_names_the_cause_and_leaves_nothing(small_disk, suffix):
    folder, limit, code = small_disk
    src = folder.parent / "long.wav"
    sf.write(src, tone(frames=400_000, channels=2), SR, subtype="PCM_16")
    result = subprocess.run([ONDRA, "process", src, "-o", folder / f"out.{suffix}", "-q", "-e", "gain"],
                            capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert result.returncode == 1, result.stderr
    assert result.stderr.strip() == f"ondra: error: cannot write {folder / f'out.{suffix}'}: {os.strerror(code)}"
    assert list(folder.iterdir()) == []
    # The library: OSError with the errno, the file named.
    script = (f"import ondra, numpy as np\ntry:\n    ondra.write({str(folder / ('lib.' + suffix))!r}, "
              f"np.random.default_rng(0).uniform(-1, 1, (400_000, 2)), {SR})\nexcept OSError as err:\n    print(err.errno, err)")
    lib = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60,
                         preexec_fn=limit)
    assert lib.stdout.strip() == f"{code} [Errno {code}] {os.strerror(code)}: '{folder / ('lib.' + suffix)}'", lib
    assert list(folder.iterdir()) == []


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # 1 GiB of address space


def test_not_enough_memory_names_the_effect(tmp_path, wav, memory_limits):
    """An hour-long delay at 48 kHz needs about 1.4 GB for two channels: under
    a 1 GiB address-space limit the effect is named, in the library
    (MemoryError from a call and from a Stream) and at the command."""
    expected = "not enough memory for effect #2 delay(delay_ms=3000000.0) at 48000 Hz x 2 channels"
    script = ("import numpy as np, ondra\nfrom ondra.effects import Delay, Gain\n"
              "chain = ondra.Chain([Gain(), Delay(delay_ms=3_000_000)])\n"
              "for make in (lambda: chain(np.zeros((100, 2), np.float32), 48000), lambda: chain.stream(48000, 2)):\n"
              "    try:\n        make()\n    except MemoryError as err:\n        print(err)\n")
    lib = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60,
                         preexec_fn=limit_memory)
    assert lib.stdout.splitlines() == [expected] * 2, lib.stderr
    sf.write(tmp_path / "in.wav", np.zeros((100, 2), np.float32), 48000)
    result = subprocess.run([ONDRA, "process", tmp_path / "in.wav", "-o", tmp_path / "out.wav", "-q", "-e", "gain",
                             "-e", "delay", "delay_ms=3000000"], capture_output=True, text=True, timeout=60,
                            preexec_fn=limit_memory)
    on = f"not enough memory for effect #2 delay(delay_ms=3000000.0) on {tmp_path / 'in.wav'} at 48000 Hz"
    assert result.returncode == 1 and result.stderr == f"ondra: error: {on} x 2 channels\n"
    assert [p.name for p in tmp_path.iterdir()] == ["in.wav"]


@pytest.mark.parametrize("case, args, message", [
    ("dangling link", ["-o", "link.wav"], "output link.wav is a symbolic link to a missing file (pass --overwrite"),
    ("over 4 GiB", ["-o", "big.wav", "--subtype", "FLOAT", "--tail", "3600"],
     "big.wav: 172800001 frames x 8 channels of FLOAT come to 5529600032 bytes, beyond the 4 GiB a WAV file holds"),
])
def test_the_outputs_final_name_is_checked_before_any_work(tmp_path, case, args, message):
    sf.write(tmp_path / "in.wav", np.zeros((1, 8), np.float32), 48000)
    os.symlink("missing.wav", tmp_path / "link.wav")
    before = sorted(p.name for p in tmp_path.rglob("*"))
    result = ondra("process", "in.wav", *args, "-q", "-e", "gain", cwd=tmp_path)
    assert result.returncode == 2 and result.stderr.startswith(f"ondra: error: {message}"), result.stderr
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_an_unwritable_output_folder_is_a_usage_error(tmp_path, wav):
    probe = Path("/sys/ondra-probe")  # sysfs refuses new files, even to root
    try:
        probe.write_bytes(b"")
        probe.unlink()
        pytest.skip("/sys is writable here")
    except OSError:
        pass
    result = ondra("process", wav, "-o", "/sys/out.wav")
    assert result.returncode == 2 and "ondra: error: cannot write in folder /sys" in result.stderr


def test_a_trailing_slash_names_a_folder(tmp_path, wav):
    result = ondra("process", wav, "-o", f"{tmp_path / 'new'}/", "-q")
    assert result.returncode == 0, result.stderr
    assert [p.name for p in (tmp_path / "new").iterdir()] == ["in.wav"]


def test_a_file_shorter_than_its_header_says_is_processed_with_a_warning(tmp_path, wav):
    cut = tmp_path / "cut.wav"
    cut.write_bytes(wav.read_bytes()[:20000])
    result = ondra("process", cut, "-o", tmp_path / "out.wav", "-q")
    assert result.returncode == 0, result.stderr
    assert f"ondra: warning: {cut} holds less audio than its header says" in result.stderr
    assert 0 < sf.info(tmp_path / "out.wav").frames == sf.info(cut).frames < 4000


def test_demo_replaces_only_its_own_files(tmp_path):
    demo = tmp_path / "demo"
    for _ in range(2):  # the second run replaces the first run's files
        result = ondra("demo", "--out-dir", demo)
        assert result.returncode == 0, result.stderr
    (demo / "demo-out.wav").unlink()
    sf.write(demo / "demo-out.wav", tone(), SR)  # somebody else's file of the same name
    before = (demo / "demo-out.wav").read_bytes()
    result = ondra("demo", "--out-dir", demo, "--no-plot")
    assert result.returncode == 2 and "demo-out.wav exists and was not written by ondra demo" in result.stderr
    assert (demo / "demo-out.wav").read_bytes() == before


def test_warnings_the_sample_rate_brings(tmp_path):
    with pytest.warns(ondra_lib.ClampWarning):
        chain = ondra_lib.Chain([{"type": "delay", "mix": 5}, {"type": "lowpass", "frequency_hz": 12000}])
    assert chain.rate_notes(48000) == []
    assert chain.rate_notes(22050) == [
        "effect #2: Lowpass: frequency_hz=12000 is above 11002.95 (0.499 x 22050 Hz) and becomes 11002.95"]
    sf.write(tmp_path / "in.wav", tone(), 22050)
    result = ondra("process", tmp_path / "in.wav", "-o", tmp_path / "out.wav", "-q", "-e", "delay", "mix=5",
                   "-e", "lowpass", "frequency_hz=12000")
    assert result.returncode == 0, result.stderr
    assert warnings_of(result) == ["ondra: warning: effect #1: Delay: mix=5 is above 1 and becomes 1",
                                   "ondra: warning: " + chain.rate_notes(22050)[0]]


# --- output levels: normalisation, clipping ------------------------------------------

LEVEL_SR = 48000


def speech_like(seconds, level, seed):
    """Noise bursts under a syllable-rate envelope, `level` times full scale."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * LEVEL_SR))[:, None] / LEVEL_SR
    envelope = np.maximum(0.0, np.sin(2 * np.pi * 3.0 * t)) ** 2
    return (level * envelope * rng.standard_normal((len(t), 2)) / 3).astype(np.float32)


def test_normalize_lufs_evens_a_batch_by_pyloudnorms_reading(tmp_path):
    pyln = pytest.importorskip("pyloudnorm")
    src = tmp_path / "src"
    src.mkdir()
    for name, level in (("quiet", 0.02), ("mid", 0.15), ("loud", 0.8)):
        sf.write(src / f"{name}.wav", speech_like(2.0, level, seed=len(name)), LEVEL_SR, subtype="FLOAT")
    sf.write(src / "silent.wav", np.zeros((LEVEL_SR, 2), np.float32), LEVEL_SR, subtype="FLOAT")
    result = ondra("process", src, "-o", tmp_path / "out", "-q", "--normalize-lufs", "-16",
                   "-e", "compressor", "threshold_db=-24", "ratio=3", "-e", "highpass", "frequency_hz=100")
    assert result.returncode == 0, result.stderr
    meter = pyln.Meter(LEVEL_SR)
    for name in ("quiet", "mid", "loud"):
        out, _ = sf.read(tmp_path / "out" / f"{name}.wav", dtype="float64")
        assert meter.integrated_loudness(out) == pytest.approx(-16.0, abs=0.1), name
    silent = tmp_path / "out" / "silent.wav"
    assert warnings_of(result) == [f"ondra: warning: {silent}: silent after the chain, or shorter than 0.4 s: "
                                          "its loudness is -inf; written without normalisation to -16 LUFS"]
    assert not sf.read(silent)[0].any()


@pytest.mark.parametrize("target, clips", [(-1.0, False), (-20.5, False), (3.0, True)])
def test_normalize_peak_sets_the_sample_peak(tmp_path, wav, target, clips):
    out = tmp_path / "out.wav"
    result = ondra("process", wav, "-o", out, "-q", "--normalize-peak", target, *CHAIN_OPTIONS)
    assert result.returncode == 0, result.stderr
    y, _ = sf.read(out, dtype="float32")
    assert 20 * np.log10(np.abs(y).max()) == pytest.approx(target, abs=1e-4)
    warning = f"ondra: warning: {out}: normalising to {target:g} dBFS peak"
    assert (warning in result.stderr) == clips
    if clips:
        assert f"puts the sample peak at {target:+.2f} dBFS, above full scale: it clips" in result.stderr


def test_an_integer_output_that_clips_is_reported_with_the_count(tmp_path):
    src = tmp_path / "in.wav"
    sf.write(src, tone(), SR, subtype="PCM_16")
    x, _ = sf.read(src, dtype="float32")
    y = process_pipeline(x, SR, [{"type": "gain", "db": 6.0}])
    clipped = int(np.count_nonzero((y > 32767 / 32768) | (y < -1.0)))
    assert clipped > 100
    result = ondra("process", src, "-o", tmp_path / "out.wav", "-q", "-e", "gain", "db=6")
    assert result.returncode == 0, result.stderr
    assert warnings_of(result) == [f"ondra: warning: {tmp_path / 'out.wav'}: {clipped} samples clipped at the "
                                   f"full scale of PCM_16 (peak {20 * np.log10(np.abs(y).max()):+.2f} dBFS)"]
    # A float output holds it all: nothing to report.
    floating = ondra("process", src, "-o", tmp_path / "float.wav", "-q", "--subtype", "FLOAT", "-e", "gain", "db=6")
    assert floating.returncode == 0 and warnings_of(floating) == []


def warnings_of(result):
    return [line for line in result.stderr.splitlines() if line.startswith("ondra: warning:")]
