"""Loudness normalisation as whole `ondra process` runs on a hot master:
plain processing, `--normalize-lufs -16`, `--normalize-lufs -16
--true-peak -1` (where the gain alone keeps the ceiling) and `--normalize-lufs
-10 --true-peak -1` (where the limiter works and measuring passes correct the
gain), against ffmpeg's two-pass `loudnorm` (I=-16, TP=-1) on the
same file where ffmpeg is installed (a line says so where it is not).

The material is a loud, dense music-like signal over 0 dBTP (chords and noise
at full scale, soft-clipped), 48 kHz stereo 24-bit WAV, generated into a temporary
folder a minute at a time. Each job writes 16-bit WAV through a highpass at
40 Hz (ffmpeg: the same highpass, then loudnorm). Times are medians of
rounds in which the jobs run one after the other; ratios are against plain
processing. The outputs' loudness and true peak are measured by libebur128
(pyebur128, the test extra) or, without it, by ondra.measure.

    .venv/bin/python -P bench/normalize.py            # 10 minutes, 3 rounds
    .venv/bin/python -P bench/normalize.py --quick    # 1 minute, 1 round
"""

from __future__ import annotations

import argparse
import json
import math
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

RATE = 48_000
ONDRA = str(Path(sys.executable).with_name("ondra"))
CHAIN = ["-e", "highpass", "frequency_hz=40"]


def write_master(path: Path, minutes: int) -> None:
    """The hot master, a minute at a time (the sines keep their phase across
    minutes): chords and noise at full scale, soft-clipped (about -7 LUFS, +1 dBTP)."""
    rng = np.random.default_rng(5)
    freqs = (55, 110, 220, 330, 440, 660, 1320, 2640, 5280)
    phases = rng.uniform(0, 2 * np.pi, len(freqs))
    scale = 1.0 / (sum(1 / (1 + i) for i in range(len(freqs))) + 1.2)  # about the first minute's peak
    with sf.SoundFile(path, "w", RATE, 2, "PCM_24") as out:
        for minute in range(minutes):
            t = (minute * 60 * RATE + np.arange(60 * RATE)) / RATE
            x = sum(np.sin(2 * np.pi * f * t + p) / (1 + i) for i, (f, p) in enumerate(zip(freqs, phases)))
            swell = (1 + np.sin(2 * np.pi * 2 * t))[:, None]
            x = x[:, None] * [1.0, 0.9] + 0.3 * rng.standard_normal((len(t), 2)) * swell
            out.write(np.clip(1.02 * np.tanh(1.5 * x * scale) / np.tanh(1.5), -1, 1))


def levels(path: Path) -> tuple[float, float]:
    """(integrated LUFS, true peak dBTP) of a file, by libebur128 where installed."""
    try:
        import pyebur128 as pe
    except ImportError:
        import ondra

        meter = ondra.Meter(sf.info(str(path)).samplerate, sf.info(str(path)).channels)
        for block in sf.blocks(str(path), blocksize=RATE * 10, dtype="float32", always_2d=True):
            meter.update(block)
        found = meter.levels()
        return found.integrated_lufs, found.true_peak_dbtp
    info = sf.info(str(path))
    state = pe.R128State(info.channels, info.samplerate, pe.MeasurementMode.MODE_I | pe.MeasurementMode.MODE_TRUE_PEAK)
    for block in sf.blocks(str(path), blocksize=RATE * 10, dtype="float64", always_2d=True):
        state.add_frames(np.ascontiguousarray(block).ravel(), len(block))
    peak = max(pe.get_true_peak(state, c) for c in range(info.channels))
    return pe.get_loudness_global(state), 20 * math.log10(peak) if peak > 0 else -math.inf


def ffmpeg_loudnorm(source: Path, target: Path) -> None:
    """ffmpeg's loudnorm in two passes: measure, then normalise with the measured values (linear where it can)."""
    shape = "highpass=f=40,loudnorm=I=-16:TP=-1:LRA=11"
    first = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", str(source), "-af",
                            shape + ":print_format=json", "-f", "null", "-"], capture_output=True, text=True,
                           check=True)
    text = first.stderr
    measured = json.loads(text[text.rindex("{"):text.rindex("}") + 1])
    second = (f"{shape}:measured_I={measured['input_i']}:measured_TP={measured['input_tp']}"
              f":measured_LRA={measured['input_lra']}:measured_thresh={measured['input_thresh']}"
              f":offset={measured['target_offset']}:linear=true")
    subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i", str(source), "-af",
                    second, "-ar", str(RATE), "-c:a", "pcm_s16le", str(target)], check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="1 minute, 1 round")
    args = parser.parse_args()
    minutes, rounds = (1, 1) if args.quick else (args.minutes, args.rounds)
    with tempfile.TemporaryDirectory(prefix="ondra-bench-normalize-") as folder:
        work = Path(folder)
        source = work / "master.wav"
        write_master(source, minutes)
        jobs: dict[str, list[str] | None] = {
            "plain": [],
            "--normalize-lufs -16": ["--normalize-lufs", "-16"],
            "--normalize-lufs -16 --true-peak -1": ["--normalize-lufs", "-16", "--true-peak", "-1"],
            # Louder than the ceiling allows unlimited: the limiter works and the gain is corrected.
            "--normalize-lufs -10 --true-peak -1": ["--normalize-lufs", "-10", "--true-peak", "-1"],
            "ffmpeg loudnorm, two passes": None,
        }
        have_ffmpeg = shutil.which("ffmpeg") is not None
        times: dict[str, list[float]] = {name: [] for name in jobs}
        for _ in range(rounds):
            for index, (name, extra) in enumerate(jobs.items()):
                target = work / f"out{index}.wav"
                start = time.perf_counter()
                if extra is None:
                    if not have_ffmpeg:
                        continue
                    ffmpeg_loudnorm(source, target)
                else:
                    subprocess.run([ONDRA, "process", str(source), "-o", str(target), "--overwrite", "-q",
                                    "--subtype", "PCM_16", *CHAIN, *extra], check=True, stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)
        plain = statistics.median(times["plain"])
        lufs, tp = levels(source)
        print(f"# Normalisation on a hot master ({minutes} min, 48 kHz stereo, {lufs:+.2f} LUFS, {tp:+.2f} dBTP; "
              f"median of {rounds} round(s))\n")
        print("| job | time | × plain | LUFS | dBTP |")
        print("|---|---|---|---|---|")
        for index, name in enumerate(jobs):
            if not times[name]:
                print(f"| {name} | skipped: ffmpeg is not installed | | | |")
                continue
            median = statistics.median(times[name])
            lufs, tp = levels(work / f"out{index}.wav")
            print(f"| {name} | {median:.2f} s | {median / plain:.2f}× | {lufs:.2f} | {tp:.2f} |")


if __name__ == "__main__":
    main()
