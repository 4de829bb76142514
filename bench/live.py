"""Cost of a live parameter change: Stream.set (the effect rebuilt, its state
carried over) against building a new Stream (what a change cost before, with
its state lost) and against setting a pedalboard plugin's attribute between
two calls; with the time of one 512-frame stereo chunk for scale (10.7 ms of
audio at 48 kHz).

Prints a markdown table and writes it to bench/results/live.md (or --out).
Timings are medians after a warm-up, in microseconds.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import SR, Report, fmt, median_time  # noqa: E402

from ondra._native import Stream  # noqa: E402

# (label, spec before, spec after, pedalboard plugin factory and the attribute with its new value)
CHANGES: list[tuple[str, dict[str, Any], dict[str, Any], str, str, float]] = [
    ("lowpass 1 kHz -> 2 kHz, 4 stages", {"type": "lowpass", "frequency_hz": 1000.0, "stages": 4},
     {"type": "lowpass", "frequency_hz": 2000.0, "stages": 4}, "LowpassFilter", "cutoff_frequency_hz", 2000.0),
    ("compressor threshold -20 -> -30 dB", {"type": "compressor", "threshold_db": -20.0},
     {"type": "compressor", "threshold_db": -30.0}, "Compressor", "threshold_db", -30.0),
    ("delay 500 -> 700 ms (line resized)", {"type": "delay", "delay_ms": 500.0},
     {"type": "delay", "delay_ms": 700.0}, "Delay", "delay_seconds", 0.7),
    ("chorus rate 0.9 -> 2 Hz", {"type": "chorus"}, {"type": "chorus", "rate_hz": 2.0}, "Chorus", "rate_hz", 2.0),
    ("phaser rate 0.35 -> 1 Hz, 4 -> 8 stages", {"type": "phaser"},
     {"type": "phaser", "rate_hz": 1.0, "stages": 8}, "Phaser", "rate_hz", 1.0),
]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=200)
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "live.md")
    args = parser.parse_args(argv)
    try:
        import pedalboard
    except ImportError:
        pedalboard = None

    chunk = (0.1 * np.random.default_rng(1).standard_normal((512, 2))).astype(np.float32)
    report = Report()
    report.add("## Live parameter change, stereo at 48 kHz (microseconds, median)")
    report.add()
    rows = []
    for label, before, after, plugin_name, attribute, value in CHANGES:
        stream = Stream([before], SR, 2)
        stream.process(chunk)
        flip = [after, before]

        def change() -> None:
            stream.set(0, flip[0])
            flip.reverse()

        set_us = median_time(change, args.repeats) * 1e6
        build_us = median_time(lambda: Stream([after], SR, 2), args.repeats) * 1e6
        chunk_us = median_time(lambda: stream.process(chunk), args.repeats) * 1e6
        board_us = float("nan")
        if pedalboard is not None:
            plugin = getattr(pedalboard, plugin_name)()
            plugin(chunk.T, SR, reset=False)
            board_us = median_time(lambda: setattr(plugin, attribute, value), args.repeats) * 1e6
        rows.append([label, fmt(set_us, 1), fmt(build_us, 1), fmt(board_us, 1), fmt(chunk_us, 1)])
    report.table(["change", "Stream.set", "new Stream (state lost)", "pedalboard attribute", "512-frame chunk"],
                 rows)
    report.save(args.out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
