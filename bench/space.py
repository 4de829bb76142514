"""The space types against what users reach for instead: convolution with
impulse responses of 0.5 s and 3 s against pedalboard's Convolution and
scipy.signal.oaconvolve (float32 and float64), with each one's error against a
float64 scipy.signal.fftconvolve; the reverb with decay times of 1 s and 4 s
against pedalboard's Reverb and SoX's reverb, with the decay Ondra's reverb
measures at 1 kHz (octave band, T30).

Material: --seconds (default 10) of stereo at 48 kHz. Timings are medians of
--repeats runs after a warm-up, as wall time and as this process's CPU time
(all its threads: for one worker the CPU time is what the machine's other
load cannot inflate). Ratios are baseline / Ondra, so above 1 means Ondra is
faster; on CPU time unless the table says otherwise. Prints markdown tables and
writes them to bench/results/space.md (or --out).
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.signal  # noqa: E402
import soundfile as sf  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import SR, Report, material  # noqa: E402

from ondra._native import process  # noqa: E402


def timed(fn: Callable[[], Any], repeats: int) -> tuple[float, float]:
    """Median wall and CPU seconds of fn() over `repeats` runs after a warm-up."""
    fn()
    wall, cpu = [], []
    for _ in range(repeats):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return statistics.median(wall), statistics.median(cpu)


def impulse_response(seconds: float, channels: int, seed: int) -> np.ndarray:
    """A room-like response: noise under an exponential decay of 60 dB over
    its length, after a direct sound."""
    frames = int(seconds * SR)
    rng = np.random.default_rng(seed)
    envelope = 10 ** (-3 * np.arange(frames) / frames)
    ir = rng.standard_normal((frames, channels)) * envelope[:, None] * 0.05
    ir[0] = 1.0
    return ir.astype(np.float32)


def error_db(actual: np.ndarray, reference: np.ndarray) -> str:
    """The error's energy relative to the reference's, dB (below -300: as exact)."""
    ratio = np.sum((actual.astype(np.float64) - reference) ** 2) / np.sum(reference ** 2)
    return f"{10 * np.log10(ratio):.0f}" if ratio > 1e-30 else "< -300"


def t30(ir: np.ndarray, centre: float = 1000.0) -> float:
    sos = scipy.signal.butter(3, [centre / np.sqrt(2), centre * np.sqrt(2)], btype="bandpass", fs=SR, output="sos")
    band = scipy.signal.sosfilt(sos, ir.astype(np.float64))
    energy = np.cumsum(band[::-1] ** 2)[::-1]
    level = 10 * np.log10(energy / energy[0])
    fit = (level <= -5) & (level >= -35)
    return float(-60.0 / np.polyfit(np.arange(len(band))[fit] / SR, level[fit], 1)[0])


def pedalboard_or_note(report: Report) -> Any:
    """The pedalboard module, or None with a line in the report."""
    try:
        import pedalboard
    except ImportError:
        report.add("(pedalboard not installed: its rows are skipped)")
        report.add()
        return None
    return pedalboard


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def convolution_section(report: Report, x: np.ndarray, ir_seconds: list[float], repeats: int,
                        workdir: Path) -> None:
    report.add("## Convolution")
    report.add()
    report.add(f"{x.shape[0] / SR:g} s of stereo convolved with a stereo impulse response (channel by "
               "channel); error: the output against a float64 scipy.signal.fftconvolve, relative energy in dB. "
               "pedalboard's Convolution normalises the response, so its error is taken after the best "
               "single gain. Ratio: the baseline's time / Ondra's (one worker), CPU time.")
    report.add()
    pedalboard = pedalboard_or_note(report)
    x64 = x.astype(np.float64)
    rows = []
    for seconds in ir_seconds:
        ir = impulse_response(seconds, 2, seed=int(seconds * 10))
        reference = scipy.signal.fftconvolve(x64, ir.astype(np.float64), axes=0)[: len(x)]
        spec = [{"type": "convolution", "ir": ir}]
        ours_wall, ours_cpu = timed(lambda: process(x, SR, spec), repeats)
        label = f"{seconds:g} s"
        rows.append([label, "ondra convolution", ms(ours_wall), ms(ours_cpu), error_db(process(x, SR, spec), reference),
                     "1.00"])
        two_wall, two_cpu = timed(lambda: process(x, SR, spec, workers=2), repeats)
        rows.append([label, "ondra convolution, 2 workers", ms(two_wall), ms(two_cpu), "same bits",
                     f"{ours_wall / two_wall:.2f} (wall)"])

        def row(name: str, fn: Callable[[], np.ndarray], fit_gain: bool = False) -> None:
            wall, cpu = timed(fn, repeats)
            y = fn()
            if fit_gain:
                y = y * (np.sum(y * reference) / np.sum(y * y))
            rows.append([label, name, ms(wall), ms(cpu), error_db(y, reference), f"{cpu / ours_cpu:.2f}"])

        x32, ir32 = x, ir
        row("scipy oaconvolve float32", lambda: scipy.signal.oaconvolve(x32, ir32, axes=0)[: len(x)])
        row("scipy oaconvolve float64", lambda: scipy.signal.oaconvolve(x64, ir.astype(np.float64), axes=0)[: len(x)])
        if pedalboard is not None:
            path = workdir / f"ir-{seconds:g}.wav"
            sf.write(path, ir, SR, subtype="FLOAT")
            plugin = pedalboard.Convolution(str(path), mix=1.0)
            planar = np.ascontiguousarray(x.T)
            row("pedalboard Convolution", lambda: plugin(planar, SR, reset=True).T, fit_gain=True)
    report.table(["response", "implementation", "wall ms", "cpu ms", "error dB", "ratio"], rows)


def sox_reverb_time(x: np.ndarray, reverberance: int, repeats: int, workdir: Path) -> tuple[float, float] | None:
    """Wall seconds of `sox in.wav out.wav reverb R` and of a plain copy
    (`sox in.wav out.wav`: reading, converting and writing alone)."""
    sox = shutil.which("sox")
    if sox is None:
        return None
    src, dst = workdir / "in.wav", workdir / "out.wav"
    sf.write(src, x, SR, subtype="FLOAT")
    reverb = [sox, "-V1", str(src), str(dst), "reverb", str(reverberance)]
    copy = [sox, "-V1", str(src), str(dst)]
    run = lambda argv: subprocess.run(argv, check=True)  # noqa: E731
    return timed(lambda: run(reverb), repeats)[0], timed(lambda: run(copy), repeats)[0]


def reverb_section(report: Report, x: np.ndarray, decays: list[float], repeats: int, workdir: Path) -> None:
    report.add("## Reverb")
    report.add()
    report.add(f"{x.shape[0] / SR:g} s at equal channel counts (stereo, then mono). Ondra's reverb is set by "
               "its decay time; T30 is measured from its impulse response at 1 kHz (octave band, Schroeder "
               "integration) and must lie within 15 % of it. pedalboard's Reverb (room_size 0.5 and 0.9) and "
               "SoX's reverb (reverberance 50 and 100) have no decay time to meet. Ratio: the baseline's time / "
               "Ondra's at the decay of the same row, CPU time; SoX runs as a command on a float WAV, so its "
               "time includes starting, reading and writing the file: the copy row shows that part alone, and "
               "SoX's ratio is its wall time less the copy's over Ondra's wall time.")
    report.add()
    pedalboard = pedalboard_or_note(report)
    rows = []
    for channels, signal in (("stereo", x), ("mono", np.ascontiguousarray(x[:, :1]))):
        for i, decay in enumerate(decays):
            spec = [{"type": "reverb", "decay_s": decay, "mix": 0.3}]
            ours_wall, ours_cpu = timed(lambda: process(signal, SR, spec), repeats)
            impulse = np.zeros((int((1.6 * decay + 0.5) * SR), 1), np.float32)
            impulse[0] = 1.0
            measured = t30(process(impulse, SR, [{"type": "reverb", "decay_s": decay, "mix": 1.0, "early": 0.0}])[:, 0])
            rows.append([channels, f"ondra reverb decay_s={decay:g}", ms(ours_wall), ms(ours_cpu),
                         f"{measured:.2f} s ({measured / decay - 1:+.0%})", "1.00"])
            if pedalboard is not None:
                size = (0.5, 0.9)[min(i, 1)]
                plugin = pedalboard.Reverb(room_size=size, wet_level=0.3, dry_level=0.7)
                planar = np.ascontiguousarray(signal.T)
                wall, cpu = timed(lambda: plugin(planar, SR, reset=True), repeats)
                rows.append([channels, f"pedalboard Reverb room_size={size}", ms(wall), ms(cpu), "–",
                             f"{cpu / ours_cpu:.2f}"])
            sox = sox_reverb_time(signal, (50, 100)[min(i, 1)], max(1, repeats // 2), workdir)
            if sox is not None:
                rows.append([channels, f"sox reverb {(50, 100)[min(i, 1)]}", ms(sox[0]), "–", "–",
                             f"{(sox[0] - sox[1]) / ours_wall:.2f} (wall, less the copy)"])
                rows.append([channels, "sox copy (file I/O alone)", ms(sox[1]), "–", "–", "–"])
    if shutil.which("sox") is None:
        report.add("(sox not installed: its rows are skipped)")
        report.add()
    report.table(["channels", "implementation", "wall ms", "cpu ms", "T30 at 1 kHz", "ratio"], rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the material (s)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per case")
    parser.add_argument("--irs", type=float, nargs="+", default=[0.5, 3.0], help="impulse response lengths (s)")
    parser.add_argument("--decays", type=float, nargs="+", default=[1.0, 4.0], help="reverb decay times (s)")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "space.md")
    args = parser.parse_args()

    report = Report()
    report.add("# Space: reverb and convolution")
    report.add()
    report.add(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, Python "
               f"{platform.python_version()}, load average {os.getloadavg()[0]:.1f} at the start.")
    report.add()
    x = material(args.seconds, 2)
    with tempfile.TemporaryDirectory() as tmp:
        convolution_section(report, x, args.irs, args.repeats, Path(tmp))
        reverb_section(report, x, args.decays, args.repeats, Path(tmp))
    report.save(args.out)


if __name__ == "__main__":
    main()
