"""Impulse responses given as files: `ir=FILE` on the command line and in
JSON chains (relative paths: a chain file's folder, else the current
directory), a missing or unreadable file refused before any audio is
processed, JSON round trips, and responses given as samples (equal effects,
no JSON)."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
from scipy.signal import fftconvolve

import ondra
from ondra.effects import Convolution, Reverb

ONDRA = str(Path(sys.executable).with_name("ondra"))
SR = 16000


def ondra_cmd(*args, cwd):
    return subprocess.run([ONDRA, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300)


@pytest.fixture
def files(tmp_path):
    """in.wav (stereo), rooms/room.wav (a mono response) and an empty folder for outputs."""
    rng = np.random.default_rng(3)
    sf.write(tmp_path / "in.wav", (0.3 * rng.standard_normal((6000, 2))).astype(np.float32), SR, subtype="FLOAT")
    (tmp_path / "rooms").mkdir()
    ir = (0.3 * rng.standard_normal(1500) * np.exp(-np.arange(1500) / 200.0)).astype(np.float32)
    sf.write(tmp_path / "rooms" / "room.wav", ir, SR, subtype="FLOAT")
    (tmp_path / "out").mkdir()
    return tmp_path


def test_the_command_convolves_with_the_file(files):
    run = ondra_cmd("process", "in.wav", "-o", "out/cli.wav", "-q", "-e", "convolution", "ir=rooms/room.wav",
                    cwd=files)
    assert run.returncode == 0, run.stderr
    x, _ = sf.read(files / "in.wav", dtype="float32")
    ir, _ = sf.read(files / "rooms" / "room.wav", dtype="float64")
    written, _ = sf.read(files / "out" / "cli.wav", dtype="float32")
    whole = ondra.Chain([Convolution(ir=str(files / "rooms" / "room.wav"))])(x, SR)  # latency compensated
    np.testing.assert_array_equal(written, whole)  # aligned: the job compensates the look-ahead too
    # And the chain is the convolution (float64 reference), to -100 dB.
    reference = np.stack([fftconvolve(x[:, c].astype(np.float64), ir)[: len(x)] for c in range(2)], axis=1)
    assert np.max(np.abs(whole - reference)) < 1e-5 * np.max(np.abs(reference))


@pytest.mark.parametrize(
    "where, ir, chain_arg",
    [
        # A chain file: relative to its own folder, wherever the command runs.
        ("chains/c.json", "../rooms/room.wav", "chains/c.json"),
        ("rooms/c.json", "room.wav", "rooms/c.json"),
        # JSON text and -e: relative to the current directory.
        (None, "rooms/room.wav", '[{"type": "convolution", "ir": "rooms/room.wav"}]'),
        # -e keeps a response's name as text, even one that looks like a number.
        (None, None, ["-e", "convolution", "ir=100"]),
    ],
)
def test_relative_paths(files, where, ir, chain_arg):
    if where is not None:
        (files / where).parent.mkdir(exist_ok=True)
        (files / where).write_text(json.dumps([{"type": "convolution", "ir": ir}]))
    (files / "100").write_bytes((files / "rooms" / "room.wav").read_bytes())
    chain_args = chain_arg if isinstance(chain_arg, list) else ["--chain", chain_arg]
    run = ondra_cmd("process", "in.wav", "-o", "out/json.wav", "-q", *chain_args, cwd=files)
    assert run.returncode == 0, run.stderr
    direct = ondra_cmd("process", "in.wav", "-o", "out/e.wav", "-q", "-e", "convolution", "ir=rooms/room.wav",
                       cwd=files)
    assert direct.returncode == 0, direct.stderr
    np.testing.assert_array_equal(sf.read(files / "out" / "json.wav")[0], sf.read(files / "out" / "e.wav")[0])


@pytest.mark.parametrize(
    "args, named, reason",
    [
        (["-e", "convolution", "ir=rooms/none.wav"], "rooms/none.wav", "no such file"),
        (["-e", "convolution", "ir=rooms"], "rooms", "not a file"),
        (["-e", "convolution", "ir=notes.txt"], "notes.txt", "cannot be read"),
        (["--chain", "rooms/c.json"], "rooms/none.wav", "no such file"),  # relative to the chain file
    ],
)
def test_a_response_that_cannot_be_read_stops_the_command(files, args, named, reason):
    (files / "notes.txt").write_text("not audio")
    (files / "rooms" / "c.json").write_text('[{"type": "reverb"}, {"type": "convolution", "ir": "none.wav"}]')
    run = ondra_cmd("process", "in.wav", "-o", "out/x.wav", *args, cwd=files)
    assert run.returncode == 2
    assert named in run.stderr and reason in run.stderr and "Convolution: ir" in run.stderr
    assert list((files / "out").iterdir()) == []


@pytest.mark.parametrize("folder", [".", "chains", "chains/deeper"])
def test_json_round_trips(files, monkeypatch, folder):
    monkeypatch.chdir(files)
    chain = ondra.Chain([Reverb(decay_s=2.0), Convolution(ir="rooms/room.wav", mix=0.5)])
    assert ondra.Chain.from_json(chain.to_json()) == chain
    Path(folder).mkdir(parents=True, exist_ok=True)
    path = Path(folder) / "c.json"
    chain.to_json(path)
    assert ondra.Chain.from_json(path) == chain and ondra.Chain(str(path)) == chain
    # What the file holds is relative to its folder.
    stored = json.loads(path.read_text())[1]["ir"]
    assert (path.parent / stored).resolve() == (files / "rooms" / "room.wav").resolve()


def test_samples_compare_but_do_not_go_to_json():
    ir = np.exp(-np.arange(500) / 50.0)
    a = Convolution(ir=(ir, SR))
    assert a == Convolution(ir=(ir.copy(), SR)) and ondra.Chain([a]) == ondra.Chain([Convolution(ir=(ir, SR))])
    assert a != Convolution(ir=(ir[:-1], SR)) and a != Convolution(ir=(ir, 2 * SR)) and a != Convolution(ir="x.wav")
    with pytest.raises(TypeError, match=r"effect #2: Convolution: ir holds samples.*give its path"):
        ondra.Chain([Reverb(), a]).to_json()
    assert ondra.Chain([a]).describe() == "convolution(ir=<samples 500 at 16000 Hz>)"
