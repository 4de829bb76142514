"""The benchmark harness runs and writes its report (a smoke run, no timings checked)."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def test_harness_smoke_run(tmp_path):
    out = tmp_path / "report.md"
    result = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--seconds", "2", "--repeats", "1",
         "--types", "gain", "lowpass", "compressor", "chorus", "--out", str(out)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for heading in ("## Throughput", "## Against the alternatives", "## Tail", "## Workers 2 vs 1",
                    "## Per-call overhead", "## Long chain"):
        assert heading in report
    assert "| lowpass |" in report and "scipy sosfilt" in report


def test_batch_benchmark_smoke_run():
    pytest.importorskip("distributed")
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "batch.py"), "--files", "4", "--seconds", "0.2",
                             "--tasks", "20"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "--dask local:2" in result.stdout and "per-task overhead" in result.stdout


def test_end_to_end_smoke_run(tmp_path):
    out = tmp_path / "e2e.md"
    result = subprocess.run(
        [sys.executable, "-P", str(ROOT / "bench" / "end_to_end.py"), "--minutes", "0.05", "--lengths", "0.02",
         "--repeats", "1", "--calls", "200", "--dir", str(tmp_path), "--out", str(out)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for text in ("| ondra process |", "## `ondra process` at several file lengths", "| 256 |", "real-time factor"):
        assert text in report
    assert [p.name for p in tmp_path.iterdir()] == ["e2e.md"]  # the material is deleted


def test_meters_benchmark_smoke_run(tmp_path):
    pytest.importorskip("pyebur128")
    out = tmp_path / "meters.md"
    result = subprocess.run([sys.executable, "-P", str(ROOT / "bench" / "meters.py"), "--minutes", "0.1",
                             "--repeats", "1", "--out", str(out)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for text in ("| ondra.measure |", "| pyloudnorm |", "| pyebur128 |", "## The figures on this material"):
        assert text in report


def test_codec_peaks_benchmark_smoke_run(tmp_path):
    out = tmp_path / "codec_peaks.md"
    result = subprocess.run([sys.executable, "-P", str(ROOT / "bench" / "codec_peaks.py"), "--seconds", "1",
                             "--seeds", "1", "--rates", "44100", "--drives", "0", "--out", str(out)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for text in ("| MP3 128 kbps |", "| MP3 quality 0 |", "| Vorbis quality 10 |", "MP3_BITRATE_MARGINS = {32: ",
                 "VORBIS_QUALITY_MARGINS = {0: "):
        assert text in report


def test_resample_benchmark_smoke_run(tmp_path):
    out = tmp_path / "resample.md"
    result = subprocess.run([sys.executable, "-P", str(ROOT / "bench" / "resample.py"), "--quick", "--tools", "ondra",
                             "scipy", "--out", str(out)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for text in ("## 48 kHz -> 44.1 kHz", "## 44.1 kHz -> 96 kHz", "| ondra high |", "| scipy resample_poly |",
                 "alias rejection (dB)"):
        assert text in report


def test_space_benchmark_smoke_run(tmp_path):
    out = tmp_path / "space.md"
    result = subprocess.run(
        [sys.executable, "-P", str(ROOT / "bench" / "space.py"), "--seconds", "0.5", "--repeats", "1", "--irs", "0.1",
         "--decays", "0.5", "--out", str(out)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    report = out.read_text()
    for text in ("## Convolution", "## Reverb", "| ondra convolution |", "scipy oaconvolve float32",
                 "ondra reverb decay_s=0.5"):
        assert text in report
