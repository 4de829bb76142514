"""Builds and runs the native checks of the channel-parallel runner."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("sanitizer", ["address,undefined", "thread"])
def test_native_runner_checks(tmp_path, sanitizer):
    exe = tmp_path / "parallel_test"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(
        [CXX, "-std=c++17", "-O1", "-g", "-pthread", f"-fsanitize={sanitizer}",
         "-fno-sanitize-recover=all", f"-I{ROOT}", str(ROOT / "tests/native/parallel_test.cpp"),
         "-o", str(exe)],
        check=True, env=env,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
