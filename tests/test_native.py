"""Builds and runs the native checks of tests/native under the sanitizers:
the channel-parallel runner (also under ThreadSanitizer), the delay-line
lengths, which no output sample reveals (a line longer than the delay it
serves behaves the same whatever its length), the real FFT bin by bin, and
take_state of the package's own types, which no Python call reaches. One
compile helper with the DSP sources' arithmetic flag for all; CMake builds the
same checks as the targets of ONDRA_NATIVE_TESTS."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None, reason="no C++ compiler")


def build_and_run(tmp_path, name, sources, sanitizer):
    exe = tmp_path / name
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # The impossible requests of the checks must come back as null, not abort.
    env["ASAN_OPTIONS"] = "allocator_may_return_null=1"
    subprocess.run(
        [CXX, "-std=c++17", "-O1", "-g", "-pthread", "-ffp-contract=off", f"-fsanitize={sanitizer}",
         "-fno-sanitize-recover=all", f"-I{ROOT}", *map(str, sources), "-o", str(exe)],
        check=True, env=env,
    )
    return subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("sanitizer", ["address,undefined", "thread"])
def test_native_runner_checks(tmp_path, sanitizer):
    result = build_and_run(tmp_path, "parallel_test", [ROOT / "tests/native/parallel_test.cpp"], sanitizer)
    assert result.returncode == 0, result.stdout + result.stderr


def test_native_line_lengths(tmp_path):
    sources = [ROOT / "tests/native/modulation_lengths_test.cpp",
               *(ROOT / "effects/modulation" / f for f in ("delay.cpp", "ping_pong_delay.cpp",
                                                           "modulated_delay.cpp"))]
    result = build_and_run(tmp_path, "modulation_lengths_test", sources,
                           "address,undefined,float-cast-overflow")
    assert result.returncode == 0, result.stdout + result.stderr


EFFECTS = ROOT / "effects"


@pytest.mark.parametrize("name, sources", [
    # The real FFT against a direct DFT at every size a convolver uses.
    ("fft_test", ["blocks/fft.cpp"]),
    # take_state of the package's types: the same keys continue bit for bit.
    ("space_state_test", ["space/convolution.cpp", "space/reverb.cpp", "blocks/fft.cpp", "blocks/convolver.cpp",
                          "blocks/fdn.cpp", "blocks/biquad.cpp"]),
    ("true_peak_limiter_state_test", ["mastering/true_peak_limiter.cpp"]),
])
def test_native_package_checks(tmp_path, name, sources):
    result = build_and_run(tmp_path, name, [ROOT / "tests/native" / f"{name}.cpp", *(EFFECTS / s for s in sources)],
                           "address,undefined,float-cast-overflow")
    assert result.returncode == 0, result.stdout + result.stderr


def test_native_memory_ceiling(tmp_path):
    """The cgroup limits on a made-up hierarchy, and an address-space limit set
    while running (under UBSan only: AddressSanitizer's shadow memory cannot
    live under RLIMIT_AS)."""
    result = build_and_run(tmp_path, "memory_limit_test", [ROOT / "tests/native/memory_limit_test.cpp"],
                           "undefined")
    assert result.returncode == 0, result.stdout + result.stderr
