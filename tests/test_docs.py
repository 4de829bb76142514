"""The README and the manual in docs/: every Python example runs as written
(one namespace per file, blocks in order), every `ondra` command of a sh
example runs on prepared files, the effect type tables are the catalogue's,
and links point at files that exist."""

import importlib.util
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import ondra

ROOT = Path(__file__).resolve().parents[1]
ONDRA = str(Path(sys.executable).with_name("ondra"))
PAGES = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```(?P<info>[^\n]*)\n(?P<body>.*?)^```", re.M | re.S)
# Blocks tagged `live` change a running stream's parameters: they need a
# native Stream with set().
LIVE = hasattr(ondra._native.Stream, "set")


def blocks(page, language):
    """(the info string's words, the body) of each fenced block of `language`."""
    found = [(m["info"].split(), m["body"]) for m in BLOCK.finditer(page.read_text(encoding="utf-8"))]
    return [(words, body) for words, body in found if words[:1] == [language]]


def commands(page):
    """The `ondra` commands of the page's sh blocks, as argument lists."""
    found = []
    for _, body in blocks(page, "sh"):
        for line in body.replace("\\\n", " ").splitlines():
            line = line.split(" #")[0].strip().removeprefix(".venv/bin/")
            if line.startswith("ondra "):
                found.append(shlex.split(line)[1:])
    return found


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """What the examples work on: song.wav, a tree of recordings and chain.json."""
    rng = np.random.default_rng(4)
    sf.write(tmp_path / "song.wav", (0.2 * rng.standard_normal((48_000, 2))).astype(np.float32), 48_000,
             subtype="FLOAT")
    (tmp_path / "recordings" / "sub").mkdir(parents=True)
    sf.write(tmp_path / "recordings" / "a.wav", (0.2 * rng.standard_normal((9_600, 2))).astype(np.float32), 48_000)
    sf.write(tmp_path / "recordings" / "sub" / "b.flac", (0.2 * rng.standard_normal((9_600, 1))), 44_100)
    (tmp_path / "chain.json").write_text('[{"type": "highpass", "frequency_hz": 80}, {"type": "limiter"}]')
    # A dry voice, a folder of room responses and one of utterances (the reverb recipes).
    sf.write(tmp_path / "voice.wav", (0.2 * rng.standard_normal(24_000)).astype(np.float32), 48_000)
    decay = np.exp(-np.arange(4_800) / 800.0)
    for folder, names, frames in (("rooms", ("hall", "booth"), None), ("speech", ("u1", "u2"), 16_000)):
        (tmp_path / folder).mkdir()
        for name in names:
            samples = rng.standard_normal(frames or 4_800) * (1.0 if frames else decay)
            sf.write(tmp_path / folder / f"{name}.wav", (0.2 * samples).astype(np.float32), 16_000)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_python_examples_run(page, workspace, capsys):
    pytest.importorskip("matplotlib")
    namespace: dict = {"__name__": "docs"}
    for number, (words, body) in enumerate(blocks(page, "python"), start=1):
        if "live" in words and not LIVE:
            continue
        exec(compile(body, f"{page.name} python block {number}", "exec"), namespace)
    printed = capsys.readouterr().out
    if page.name == "library.md":
        assert "Chain([Highpass(frequency_hz=80.0), Compressor(threshold_db=-20.0, ratio=3.0), Limiter()])" in printed
        assert "did you mean 'threshold_db'?" in printed
        assert "effect #2: Gain: db must be a real number, got '3'" in printed
        assert "Lowpass: frequency_hz is NaN (not a number)" in printed
        assert "'effect #1: Highpass: frequency_hz=30000 is above 23952 (0.499 x 48000 Hz) and becomes 23952'" \
            in printed


def test_there_are_examples_to_run():
    python = sum(len(blocks(page, "python")) for page in PAGES)
    assert python >= 12 and len(blocks(ROOT / "README.md", "python")) >= 2
    assert sum(len(commands(page)) for page in PAGES) >= 10


@pytest.mark.parametrize("page", [p for p in PAGES if commands(p)], ids=lambda p: p.name)
def test_command_examples_run(page, workspace):
    pytest.importorskip("matplotlib")
    for args in commands(page):
        result = subprocess.run([ONDRA, *args], capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, f"ondra {shlex.join(args)}: {result.stderr}"


def test_effect_type_tables_are_the_catalogues():
    spec = importlib.util.spec_from_file_location("effect_docs", ROOT / "scripts" / "effect_docs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    text = (ROOT / "docs" / "effect-types.md").read_text(encoding="utf-8")
    assert text == module.docs_text(text), "docs/effect-types.md is out of date: run " \
                                           ".venv/bin/python -P scripts/effect_docs.py"


def test_the_readme_is_a_readme_and_links_resolve():
    assert len((ROOT / "README.md").read_text(encoding="utf-8").splitlines()) <= 250
    for page in PAGES:
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
            assert (page.parent / target).exists(), f"{page.name} links to {target}, which does not exist"
