"""End to end: a file through highpass -> compressor -> limiter, as whole
processes, with `ondra process`, SoX and a pedalboard AudioFile loop; peak
memory of `ondra process` at several file lengths; and the real-time figure of
`ondra.Stream` on small chunks.

The material is 48 kHz stereo 24-bit WAV, generated into a temporary folder
(--dir) a minute at a time and deleted afterwards. Wall times are medians of
rounds in which the tools run one after the other (alternating, so a busy
spell on the machine hits them alike); ratios are medians of the per-round
ratios (their time / Ondra's time, so above 1 means Ondra is faster). Peak
memory is each process's own maximum resident set (GNU time), and "above the
interpreter" subtracts the peak of an interpreter that only imports what
`ondra process` imports.

Prints markdown and writes it to bench/results/end_to_end.md (or --out).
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
from collections.abc import Sequence
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import SR, Report, material  # noqa: E402

# The same job for every tool: highpass 80 Hz, compressor (-20 dB, 3:1,
# 10 ms / 80 ms), limiter at -1 dBFS (1 ms / 60 ms), 24-bit output.
ONDRA_CHAIN = ["-e", "highpass", "frequency_hz=80",
               "-e", "compressor", "threshold_db=-20", "ratio=3", "attack_ms=10", "release_ms=80",
               "-e", "limiter", "ceiling_db=-1", "attack_ms=1", "release_ms=60"]
# SoX: 3:1 above -20 dB as a compand transfer curve; the limiter as a second
# compand that is flat above -1 dB.
SOX_EFFECTS = ["highpass", "80",
               "compand", "0.01,0.08", "-20,-20,0,-13.333",
               "compand", "0.001,0.06", "-1,-1,0,-1"]
PEDALBOARD_LOOP = """
import sys
from pedalboard import Compressor, HighpassFilter, Limiter, Pedalboard
from pedalboard.io import AudioFile

board = Pedalboard([HighpassFilter(cutoff_frequency_hz=80),
                    Compressor(threshold_db=-20, ratio=3, attack_ms=10, release_ms=80),
                    Limiter(threshold_db=-1, release_ms=60)])
with AudioFile(sys.argv[1]) as f, AudioFile(sys.argv[2], "w", f.samplerate, f.num_channels, bit_depth=24) as o:
    while f.tell() < f.frames:
        o.write(board(f.read(f.samplerate), f.samplerate, reset=False))
"""
# What `ondra process` imports before it touches audio: the interpreter's footprint.
IMPORTS_ONLY = "import numpy, soundfile, tqdm, ondra, ondra.cli"
# The chain of the real-time figure.
STREAM_CHAIN = [{"type": "highpass", "frequency_hz": 80}, {"type": "compressor", "threshold_db": -20, "ratio": 3},
                {"type": "peak_eq", "frequency_hz": 2500, "gain_db": 3, "q": 1.2},
                {"type": "delay", "delay_ms": 220, "feedback": 0.3, "mix": 0.2},
                {"type": "limiter", "ceiling_db": -1}]


def write_material(path: Path, minutes: float) -> None:
    """minutes of bench material as 48 kHz stereo PCM_24 WAV, a minute at a time."""
    frames = int(minutes * 60 * SR)
    step = 60 * SR
    with sf.SoundFile(str(path), "w", SR, 2, "PCM_24", format="WAV") as f:
        for start in range(0, frames, step):
            f.write(material(min(step, frames - start) / SR, 2, seed=1 + start // step))


# GNU time (Debian's `time` package) measures a process's peak memory
# exactly. A child started directly from this interpreter would not do: the
# kernel counts the parent's memory at the moment of exec into the child's
# peak, so wait4() here would report at least this harness's own size.
GNU_TIME = next((t for t in ("/usr/bin/time", shutil.which("time")) if t and os.access(t, os.X_OK)), None)


def measured(cmd: Sequence[str]) -> tuple[float, float]:
    """Runs cmd to completion: (wall seconds, peak resident MiB of that
    process; NaN without GNU time)."""
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss:
        full = [GNU_TIME, "-f", "%M", "-o", rss.name, *cmd] if GNU_TIME else list(cmd)
        t0 = time.perf_counter()
        proc = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
        if proc.returncode != 0:
            err = proc.stderr.decode(errors="replace").strip()[-500:]
            raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {err}")
        text = rss.read().strip().splitlines()
    return wall, int(text[-1]) / 1024 if GNU_TIME and text else float("nan")


def tools(src: Path, out_dir: Path) -> dict[str, list[str]]:
    ondra = str(Path(sys.executable).with_name("ondra"))
    found = {"ondra process": [ondra, "process", str(src), "-o", str(out_dir / "ondra.wav"), "--overwrite", "-q",
                               *ONDRA_CHAIN]}
    sox = shutil.which("sox")
    if sox:
        found["sox"] = [sox, str(src), str(out_dir / "sox.wav"), *SOX_EFFECTS]
    try:
        import pedalboard  # noqa: F401

        found["pedalboard loop"] = [sys.executable, "-P", "-c", PEDALBOARD_LOOP, str(src), str(out_dir / "pedalboard.wav")]
    except ImportError:
        pass
    return found


def compare(report: Report, src: Path, out_dir: Path, repeats: int) -> None:
    commands = tools(src, out_dir)
    minutes = sf.info(str(src)).frames / SR / 60
    report.add(f"## {minutes:g} minutes of 48 kHz stereo 24-bit WAV through highpass -> compressor -> limiter")
    report.add()
    missing = [name for name in ("sox", "pedalboard loop") if name not in commands]
    if missing:
        report.add(f"Not measured (not installed): {', '.join(missing)} — SoX is Debian's `sox` package, "
                   "pedalboard the `bench` extra.")
        report.add()
    for cmd in commands.values():  # warm-up: page cache, imports
        measured(cmd)
    walls: dict[str, list[float]] = {name: [] for name in commands}
    peaks: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(repeats):
        for name, cmd in commands.items():
            wall, peak = measured(cmd)
            walls[name].append(wall)
            peaks[name].append(peak)
    base = interpreter_peak()
    rows = []
    ours = walls["ondra process"]
    for name in commands:
        ratio = statistics.median(t / o for t, o in zip(walls[name], ours))
        rows.append([name, f"{statistics.median(walls[name]):.2f}", f"{ratio:.2f}×" if name != "ondra process" else "",
                     f"{max(peaks[name]):.0f}"])
    report.table(["tool", "wall (median, s)", "its time / Ondra's (paired)", "peak memory (MiB)"], rows)
    report.add(f"The interpreter with `ondra process`'s imports alone peaks at {base:.0f} MiB; `ondra process` "
               f"peaks {max(peaks['ondra process']) - base:.0f} MiB above it.")
    report.add()


def interpreter_peak() -> float:
    return statistics.median(measured([sys.executable, "-P", "-c", IMPORTS_ONLY])[1] for _ in range(3))


def memory_by_length(report: Report, work: Path, lengths: list[float], existing: dict[float, Path]) -> None:
    report.add("## `ondra process` at several file lengths (one run each)")
    report.add()
    base = interpreter_peak()
    rows = []
    for minutes in lengths:
        src = existing.get(minutes)
        made = src is None
        if src is None:
            src = work / f"in-{minutes:g}min.wav"
            write_material(src, minutes)
        out = work / "len-out.wav"
        wall, peak = measured(tools(src, work)["ondra process"][:3] + ["-o", str(out), "--overwrite", "-q",
                                                                     *ONDRA_CHAIN])
        rows.append([f"{minutes:g}", f"{wall:.2f}", f"{peak:.0f}", f"{peak - base:.0f}"])
        out.unlink()
        if made:
            src.unlink()
    report.table(["minutes", "wall (s)", "peak memory (MiB)", "above the interpreter (MiB)"], rows)


def stream_realtime(report: Report, calls: int) -> None:
    from ondra import Stream

    report.add(f"## `Stream.process` on small stereo chunks ({len(STREAM_CHAIN)} effects: "
               + " -> ".join(s["type"] for s in STREAM_CHAIN) + ", one worker, out= given)")
    report.add()
    rows = []
    for frames in (64, 256, 1024):
        stream = Stream(STREAM_CHAIN, SR, 2, block_size=2048, workers=1)
        chunks = material(calls * frames / SR, 2).reshape(calls, frames, 2)
        out = np.empty((frames, 2), np.float32)
        for chunk in chunks[: max(1, calls // 10)]:  # warm-up
            stream.process(chunk, out=out)
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            for chunk in chunks:
                stream.process(chunk, out=out)
            times.append((time.perf_counter() - t0) / calls)
        per_call = statistics.median(times)
        rows.append([str(frames), f"{frames / SR * 1e3:.2f}", f"{per_call * 1e6:.1f}",
                     f"{frames / SR / per_call:.0f}×"])
    report.table(["frames per chunk", "chunk duration (ms)", "µs per call (median)", "real-time factor"], rows)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the compared file (default 10)")
    parser.add_argument("--lengths", type=float, nargs="*", default=[1.0, 10.0, 60.0],
                        help="file lengths in minutes for the memory table (default 1 10 60)")
    parser.add_argument("--repeats", type=int, default=5, help="rounds of the comparison (default 5)")
    parser.add_argument("--calls", type=int, default=20000, help="Stream.process calls per timing (default 20000)")
    parser.add_argument("--dir", default=None, help="folder for the temporary files (default: the system's)")
    parser.add_argument("--out", default=str(Path(__file__).parent / "results" / "end_to_end.md"))
    args = parser.parse_args(argv)

    report = Report()
    report.add(f"# Ondra end to end — {time.strftime('%Y-%m-%d %H:%M')}")
    report.add()
    report.add(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, Python "
               f"{platform.python_version()}, libsndfile {sf.__libsndfile_version__}; load average before the "
               f"run {os.getloadavg()[0]:.1f}.")
    report.add()
    if GNU_TIME is None:
        report.add("Peak memory not measured: it needs GNU time (Debian's `time` package).")
        report.add()
    with tempfile.TemporaryDirectory(prefix="ondra-e2e-", dir=args.dir) as tmp:
        work = Path(tmp)
        src = work / f"in-{args.minutes:g}min.wav"
        write_material(src, args.minutes)
        compare(report, src, work, args.repeats)
        for leftover in work.glob("*.wav"):
            if leftover != src:
                leftover.unlink()
        memory_by_length(report, work, args.lengths, {args.minutes: src})
    stream_realtime(report, args.calls)

    report.save(Path(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
