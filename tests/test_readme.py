"""The README's Python examples run as written."""

import os
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def test_readme_python_blocks_run(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.M | re.S)
    assert len(blocks) >= 6
    namespace: dict = {"__name__": "readme"}
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        for number, block in enumerate(blocks, start=1):
            exec(compile(block, f"README.md python block {number}", "exec"), namespace)
    finally:
        os.chdir(cwd)
    printed = capsys.readouterr().out
    assert "Chain([Highpass(frequency_hz=80.0), Compressor(threshold_db=-20.0, ratio=3.0), Limiter()])" in printed
    assert "did you mean 'threshold_db'?" in printed and "Gain: db must be a real number, got '3'" in printed
    assert "'effect #1: Highpass: frequency_hz=30000 is above 23952 (0.499 x 48000 Hz) and becomes 23952'" in printed
