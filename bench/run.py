"""Throughput of every effect type, side by side with what users would pick
instead (pedalboard, scipy.signal.sosfilt, NumPy), plus the subnormal tail,
thread scaling, per-call overhead and a long chain's peak memory.

Prints markdown tables and writes them to bench/results/latest.md (or --out).
Timings are medians of several runs after a warm-up; ratios are
baseline time / Ondra time, so above 1 means Ondra is faster.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

# NumPy's BLAS threads would otherwise compete with the workers being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _ondra_core import process_pipeline
from ondra._native import effect_catalog, process
from ondra.catalog import EFFECTS, TYPE_NAMES, is_available

SR = 48_000  # Hz

# Specs used for the timings: defaults, with a few keys set so that every
# effect does real work (a gain of 0 dB or a shelf of 0 dB would be trivial).
BENCH_SPECS: dict[str, dict[str, Any]] = {
    "gain": {"db": -6.0},
    "clip": {"threshold": 0.5},
    "distortion": {"drive": 2.0},
    "peak_eq": {"frequency_hz": 1000, "gain_db": 6.0, "q": 1.0},
    "low_shelf": {"frequency_hz": 120, "gain_db": 6.0},
    "high_shelf": {"frequency_hz": 8000, "gain_db": 6.0},
}

# Effects that treat every channel on its own and use worker threads.
CHANNEL_PARALLEL = {
    "gain", "clip", "distortion", "lowpass", "highpass", "bandpass", "notch", "peak_eq", "low_shelf",
    "high_shelf", "dynamic_eq", "deesser", "compressor", "upward_compression", "limiter", "expander",
    "noise_gate", "transient_shaper", "delay", "tremolo",
}
BIQUAD_KINDS = ("lowpass", "highpass", "bandpass", "notch", "peak_eq", "low_shelf", "high_shelf")
# Effects whose state can decay into subnormal numbers after the signal stops.
TAIL_TYPES = ("lowpass", "peak_eq", "dynamic_eq", "compressor", "expander", "noise_gate", "delay",
              "chorus", "phaser", "rotary_speaker")


def spec_for(type_name: str) -> dict[str, Any]:
    return {"type": type_name, **BENCH_SPECS.get(type_name, {})}


# --- material -----------------------------------------------------------------

def material(seconds: float, channels: int, seed: int = 1) -> np.ndarray:
    """Noise plus tones, alternating loud (about -6 dBFS) and quiet (about
    -50 dBFS) passages of 1.5 s, so dynamics effects work above and below
    their thresholds. float32 (frames, channels), C-contiguous; made a second
    at a time so that making it needs little memory beyond the result."""
    frames = int(seconds * SR)
    rng = np.random.default_rng(seed)
    x = np.empty((frames, channels), np.float32)
    for start in range(0, frames, SR):
        t = np.arange(start, min(start + SR, frames), dtype=np.float64) / SR
        level = np.where((t // 1.5) % 2 == 0, 0.5, 0.003)
        for ch in range(channels):
            tones = sum(np.sin(2 * np.pi * f * (1 + 0.01 * ch) * t + ch) for f in (110, 440, 1750, 5200)) / 4
            x[start : start + len(t), ch] = level * (0.7 * tones + 0.3 * rng.standard_normal(len(t)))
    return x


def tail_material(seconds: float, channels: int) -> np.ndarray:
    x = material(seconds, channels)
    x[SR:] = 0.0
    return x


# --- timing -------------------------------------------------------------------

def median_time(fn: Callable[[], Any], repeats: int) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def ondra_time(x: np.ndarray, chain: list[dict[str, Any]], workers: int, repeats: int) -> float:
    # The core for its own types; the package's module once its own types are in the chain.
    run = process_pipeline if all(EFFECTS[s["type"]].core for s in chain) else process
    return median_time(lambda: run(x, SR, list(chain), 2048, workers), repeats)


# --- baselines -------------------------------------------------------------------

def cookbook_sos(type_name: str, stages: int = 1) -> np.ndarray:
    """float32 second-order sections with the same design as the core's
    defaults (coefficients only need to match in kind and cost here)."""
    keys = next(r["params"] for r in effect_catalog() if r["name"] == type_name)
    f, q = (next(p["default"] for p in keys if p["key"] == k) for k in ("frequency_hz", "q"))
    spec = BENCH_SPECS.get(type_name, {})
    f = spec.get("frequency_hz", f)
    gain = spec.get("gain_db", 0.0)
    w0 = 2 * math.pi * f / SR
    sn, cs = math.sin(w0), math.cos(w0)
    alpha = sn / (2 * q)
    A = 10 ** (gain / 40)
    if type_name == "lowpass":
        b, a = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2], [1 + alpha, -2 * cs, 1 - alpha]
    elif type_name == "highpass":
        b, a = [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2], [1 + alpha, -2 * cs, 1 - alpha]
    elif type_name == "bandpass":
        b, a = [alpha, 0, -alpha], [1 + alpha, -2 * cs, 1 - alpha]
    elif type_name == "notch":
        b, a = [1, -2 * cs, 1], [1 + alpha, -2 * cs, 1 - alpha]
    elif type_name == "peak_eq":
        b, a = [1 + alpha * A, -2 * cs, 1 - alpha * A], [1 + alpha / A, -2 * cs, 1 - alpha / A]
    else:
        P = 2 * math.sqrt(A) * sn / 2 * math.sqrt(2)
        sign = 1 if type_name == "low_shelf" else -1
        b = [A * ((A + 1) - sign * (A - 1) * cs + P), sign * 2 * A * ((A - 1) - sign * (A + 1) * cs),
             A * ((A + 1) - sign * (A - 1) * cs - P)]
        a = [(A + 1) + sign * (A - 1) * cs + P, -sign * 2 * ((A - 1) + sign * (A + 1) * cs),
             (A + 1) + sign * (A - 1) * cs - P]
    section = np.array([*(v / a[0] for v in b), 1.0, a[1] / a[0], a[2] / a[0]], dtype=np.float32)
    return np.tile(section, (stages, 1))


def baselines(type_name: str) -> list[tuple[str, Callable[[np.ndarray], Callable[[], Any]]]]:
    """(label, make) pairs: make(x) prepares the baseline's own layout of the
    buffer x (outside the timing) and returns the call to time."""
    out: list[tuple[str, Callable[[np.ndarray], Callable[[], Any]]]] = []
    spec = spec_for(type_name)
    if type_name in BIQUAD_KINDS:
        from scipy.signal import sosfilt

        sos = cookbook_sos(type_name)
        out.append(("scipy sosfilt", lambda x: (lambda: sosfilt(sos, x, axis=0))))
    if type_name == "gain":
        g = np.float32(10 ** (spec["db"] / 20))
        out.append(("numpy x*g", lambda x: (lambda: x * g)))
    if type_name == "clip":
        t = np.float32(spec["threshold"])
        out.append(("numpy clip", lambda x: (lambda: np.clip(x, -t, t))))
    if type_name == "distortion":
        d = np.float32(spec["drive"])
        n = np.float32(math.tanh(max(1.0, spec["drive"])))
        out.append(("numpy tanh", lambda x: (lambda: np.tanh(x * d) / n)))
    pedal = pedalboard_equivalent(type_name, spec)
    if pedal is not None:
        label, plugin = pedal

        def make(x: np.ndarray, plugin: Any = plugin) -> Callable[[], Any]:
            planar = np.ascontiguousarray(x.T)  # pedalboard's preferred (channels, frames)
            return lambda: plugin(planar, SR, reset=True)

        out.append((label, make))
    return out


def pedalboard_equivalent(type_name: str, spec: dict[str, Any]) -> tuple[str, Any] | None:
    try:
        import pedalboard as pb
    except ImportError:
        return None
    db = lambda v: 20 * math.log10(v)  # noqa: E731
    table: dict[str, Callable[[], Any]] = {
        "gain": lambda: pb.Gain(gain_db=spec["db"]),
        "clip": lambda: pb.Clipping(threshold_db=db(spec["threshold"])),
        "distortion": lambda: pb.Distortion(drive_db=db(spec["drive"])),
        "peak_eq": lambda: pb.PeakFilter(cutoff_frequency_hz=1000, gain_db=6.0, q=1.0),
        "low_shelf": lambda: pb.LowShelfFilter(cutoff_frequency_hz=120, gain_db=6.0, q=0.70710677),
        "high_shelf": lambda: pb.HighShelfFilter(cutoff_frequency_hz=8000, gain_db=6.0, q=0.70710677),
        "lowpass": lambda: pb.LowpassFilter(cutoff_frequency_hz=8000),
        "highpass": lambda: pb.HighpassFilter(cutoff_frequency_hz=120),
        "compressor": lambda: pb.Compressor(threshold_db=-18, ratio=4, attack_ms=10, release_ms=80),
        "limiter": lambda: pb.Limiter(threshold_db=-1, release_ms=60),
        "noise_gate": lambda: pb.NoiseGate(threshold_db=-45, ratio=10, attack_ms=3, release_ms=60),
        "delay": lambda: pb.Delay(delay_seconds=0.15, feedback=0.35, mix=0.2),
        "chorus": lambda: pb.Chorus(rate_hz=0.9, depth=0.25, centre_delay_ms=18, feedback=0.12, mix=0.35),
        "phaser": lambda: pb.Phaser(rate_hz=0.35, depth=0.75, centre_frequency_hz=900, feedback=0.2, mix=0.5),
    }
    if type_name not in table:
        return None
    label = "pedalboard " + type(table[type_name]()).__name__
    if type_name in ("lowpass", "highpass"):
        label += " (1st order)"
    return label, table[type_name]()


# --- report ---------------------------------------------------------------------

def ns_per_sample(seconds: float, x: np.ndarray) -> float:
    return seconds / x.size * 1e9


def fmt(v: float, digits: int = 2) -> str:
    return f"{v:.{digits}f}" if math.isfinite(v) else "–"


class Report:
    def __init__(self) -> None:
        self.lines: list[str] = []

    def add(self, text: str = "") -> None:
        print(text, flush=True)
        self.lines.append(text)

    def table(self, header: list[str], rows: list[list[str]]) -> None:
        self.add("| " + " | ".join(header) + " |")
        self.add("|" + "|".join("---" for _ in header) + "|")
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add()

    def save(self, path: Path) -> None:
        """Writes the report as markdown to `path` (its folder made as needed)."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n".join(self.lines) + "\n", encoding="utf-8")
        print(f"written to {path}")


def peak_memory_of_long_chain(seconds: float) -> str:
    """Runs a 10-effect chain on `seconds` of stereo in a fresh interpreter and
    reports the peak resident memory above the input's footprint."""
    chain = [spec_for(t) for t in ("highpass", "compressor", "peak_eq", "chorus", "delay", "stereo_width",
                                   "distortion", "limiter", "gain", "clip") if is_available(t)]
    code = f"""
import resource, json, time, numpy as np, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
from run import material
from _ondra_core import process_pipeline
x = material({seconds}, 2)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
y = process_pipeline(x, {SR}, {chain!r}, 2048, 2)
t = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({{"seconds": t, "base_kib": base, "peak_kib": peak, "input_bytes": x.nbytes}}))
"""
    # -P: the source tree (which has no built native module) stays off the path.
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    extra_mib = (r["peak_kib"] - r["base_kib"]) / 1024
    return (f"{len(chain)}-effect chain ({', '.join(s['type'] for s in chain)}) on {seconds:.0f} s of stereo: "
            f"{r['seconds']:.2f} s, {seconds * SR / r['seconds'] / 1e6:.1f} M frames/s; peak memory "
            f"{extra_mib:.0f} MiB above the {r['input_bytes'] / 2**20:.0f} MiB input "
            f"(one output copy is {r['input_bytes'] / 2**20:.0f} MiB)")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the material (default 30 s)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per case (median; default 5)")
    parser.add_argument("--types", nargs="*", help="only these effect types")
    parser.add_argument("--quick", action="store_true", help="3 s of material, 3 runs (a smoke run)")
    parser.add_argument("--out", default=str(Path(__file__).parent / "results" / "latest.md"))
    args = parser.parse_args(argv)
    if args.quick:
        args.seconds, args.repeats = 3.0, 3
    types = [t for t in (args.types or TYPE_NAMES) if is_available(t)]

    report = Report()
    report.add(f"# Ondra benchmark — {time.strftime('%Y-%m-%d %H:%M')}")
    report.add()
    report.add(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, Python "
               f"{platform.python_version()}, NumPy {np.__version__}; {args.seconds:g} s at {SR} Hz, "
               f"median of {args.repeats} runs after a warm-up. ns/sample = time / (frames × channels).")
    report.add()

    layouts = {"mono": 1, "stereo": 2, "8 ch": 8}
    buffers = {name: material(args.seconds, ch) for name, ch in layouts.items()}

    # 1. Throughput of every type.
    report.add("## Throughput (ns per sample; M frames/s in brackets)")
    report.add()
    header = ["type"] + [f"{name} w{w}" for name in layouts for w in (1, 2)]
    rows = []
    floor: dict[tuple[str, int], float] = {}
    for name, x in buffers.items():
        for w in (1, 2):
            floor[(name, w)] = ondra_time(x, [], w, args.repeats)
    rows.append(["(empty chain: one copy)"] + [
        f"{fmt(ns_per_sample(floor[(n, w)], buffers[n]))} ({fmt(buffers[n].shape[0] / floor[(n, w)] / 1e6, 0)})"
        for n in layouts for w in (1, 2)])
    ondra_stereo_w1: dict[str, float] = {}
    scaling: dict[tuple[str, str], tuple[float, float]] = {}
    for t in types:
        row = [t]
        for name, x in buffers.items():
            pair = []
            for w in (1, 2):
                secs = ondra_time(x, [spec_for(t)], w, args.repeats)
                pair.append(secs)
                row.append(f"{fmt(ns_per_sample(secs, x))} ({fmt(x.shape[0] / secs / 1e6, 0)})")
            if name == "stereo":
                ondra_stereo_w1[t] = pair[0]
            scaling[(t, name)] = (pair[0], pair[1])
        rows.append(row)
    report.table(header, rows)

    # 2. Side by side with the alternatives, stereo, one worker.
    report.add("## Against the alternatives (stereo, one worker; ratio = their time / Ondra's)")
    report.add()
    stereo = buffers["stereo"]
    rows = []
    for t in types:
        for label, make in baselines(t):
            secs = median_time(make(stereo), args.repeats)
            rows.append([t, fmt(ns_per_sample(ondra_stereo_w1[t], stereo)), label,
                         fmt(ns_per_sample(secs, stereo)), fmt(secs / ondra_stereo_w1[t]) + "×"])
        if t in BIQUAD_KINDS:
            from scipy.signal import sosfilt

            sos4 = cookbook_sos(t, stages=4)
            ours = ondra_time(stereo, [{**spec_for(t), "stages": 4}], 1, args.repeats)
            theirs = median_time(lambda: sosfilt(sos4, stereo, axis=0), args.repeats)
            rows.append([f"{t} ×4 stages", fmt(ns_per_sample(ours, stereo)), "scipy sosfilt, 4 sections",
                         fmt(ns_per_sample(theirs, stereo)), fmt(theirs / ours) + "×"])
    report.table(["type", "Ondra ns/sample", "baseline", "baseline ns/sample", "ratio"], rows)

    floor_s = floor[("stereo", 1)]
    report.add("## The floor: an empty chain is one copy of the buffer (stereo, one worker)")
    report.add()
    rows = [[t, fmt(ns_per_sample(ondra_stereo_w1[t], stereo)), fmt(ns_per_sample(floor_s, stereo)),
             fmt(ondra_stereo_w1[t] / floor_s) + "×"] for t in ("gain", "clip") if t in ondra_stereo_w1]
    report.table(["type", "ns/sample", "empty chain ns/sample", "time / empty chain"], rows)

    # 3. The subnormal tail: 1 s of signal, then silence.
    report.add(f"## Tail: 1 s of signal then {args.seconds - 1:g} s of silence (stereo, one worker)")
    report.add()
    tail = tail_material(args.seconds, 2)
    rows = []
    for t in TAIL_TYPES:
        if t in types:
            secs = ondra_time(tail, [spec_for(t)], 1, args.repeats)
            rows.append([t, fmt(ns_per_sample(ondra_stereo_w1[t], stereo)), fmt(ns_per_sample(secs, tail)),
                         fmt(secs / ondra_stereo_w1[t]) + "×"])
    report.table(["type", "ns/sample on material", "ns/sample on tail", "tail / material"], rows)

    # 4. Scaling with workers.
    report.add("## Workers 2 vs 1 (speed-up = time with 1 / time with 2)")
    report.add()
    report.add("Whole calls, and the effect alone (the call minus the empty chain's copy, which "
               "one thread does in every call).")
    report.add()
    rows = []
    for t in types:
        if t in CHANNEL_PARALLEL:
            row = [t]
            for name in ("stereo", "8 ch"):
                one, two = scaling[(t, name)]
                base1, base2 = floor[(name, 1)], floor[(name, 2)]
                row += [fmt(one / two) + "×", fmt((one - base1) / max(two - base2, 1e-9)) + "×"]
            rows.append(row)
    report.table(["type", "stereo call", "stereo effect", "8 ch call", "8 ch effect"], rows)

    # 5. Per-call overhead.
    report.add("## Per-call overhead (64 frames of stereo)")
    report.add()
    small = material(64 / SR, 2)
    rows = []
    for label, chain in (("empty chain", []), ("one gain", [spec_for("gain")])):
        for w in (1, 2):
            secs = median_time(lambda: [process_pipeline(small, SR, chain, 2048, w) for _ in range(1000)],
                               max(3, args.repeats // 2)) / 1000
            rows.append([label, str(w), fmt(secs * 1e6)])
    report.table(["chain", "workers", "µs per call"], rows)

    # 6. A long chain on a long buffer.
    report.add("## Long chain")
    report.add()
    report.add(peak_memory_of_long_chain(300.0 if args.seconds >= 30 else 10.0))
    report.add()

    report.save(Path(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
