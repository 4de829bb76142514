"""Sample-rate conversion against the peers: Ondra's three qualities, soxr
(HQ, VHQ), libsamplerate (the `samplerate` package, sinc_best), SciPy's
resample_poly and pedalboard's StreamResampler, on 10 s of stereo for
48 -> 44.1, 44.1 -> 48, 48 -> 16 and 44.1 -> 96 kHz.

    .venv/bin/python -P bench/resample.py            # the full table (about a minute)
    .venv/bin/python -P bench/resample.py --quick    # 1 s of audio, one timing run
    .venv/bin/python -P bench/resample.py --tools ondra soxr    # only those

Every tool is measured the same way, on float32 stereo:

- time: the whole 10 s converted in one call (median of --repeats runs after a
  warm-up, the tools taking turns in each round; a stream tool gets the whole
  signal and is flushed); CPU: the least CPU time of the calling thread over
  the same runs (what load disturbs least);
- error: a multitone of 24 equal sines with random phases, log-spaced from
  20 Hz to 0.9 x the lower Nyquist, against the same sines at the output's
  sample times k / target (RMS of the difference over RMS of the ideal, dB,
  50 ms at each end left out; the output is first shifted by the whole number
  of frames, within +-64, that fits the ideal best, so a tool is not blamed for
  a delay of whole frames);
- alias rejection: what must not come out, relative to one of the sines that
  went in (so it bounds the worst of them; dB, larger is better): for a downward conversion, 12 sines between 1.02 x the
  new Nyquist and 0.98 x the old one (the whole output is alias); for an
  upward one, 12 sines between 0.5 and 0.99 x the old Nyquist and the output's
  energy above 1.0 x the old Nyquist (their images); spectra through a Kaiser
  window (beta 20, side lobes far below the figures measured);
- passband: the largest gain deviation (dB) of 40 single sines from 20 Hz to
  0.9 x the lower Nyquist (least-squares amplitude of each).

Ratios: a tool's time over Ondra "high"'s time (so above 1 means Ondra is faster).
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ondra  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import Report  # noqa: E402

PAIRS = [(48_000, 44_100), (44_100, 48_000), (48_000, 16_000), (44_100, 96_000)]
EDGE_S = 0.05
MAX_LAG = 64

Converter = Callable[[np.ndarray, int, int], np.ndarray]


def ondra_converter(quality: str) -> Converter:
    return lambda x, s, t: ondra.resample(x, s, t, quality=quality, channels_first=False)  # type: ignore[arg-type]


def soxr_converter(quality: str) -> Converter | None:
    try:
        import soxr
    except ImportError:
        return None
    return lambda x, s, t: soxr.resample(x, s, t, quality=quality)


def samplerate_converter() -> Converter | None:
    try:
        import samplerate
    except ImportError:
        return None
    return lambda x, s, t: samplerate.resample(x, t / s, "sinc_best")


def scipy_converter() -> Converter | None:
    from scipy import signal

    def convert(x: np.ndarray, s: int, t: int) -> np.ndarray:
        g = math.gcd(s, t)
        return signal.resample_poly(x, t // g, s // g, axis=0).astype(np.float32)

    return convert


def pedalboard_converter() -> Converter | None:
    try:
        from pedalboard import Resample
        from pedalboard.io import StreamResampler
    except ImportError:
        return None

    def convert(x: np.ndarray, s: int, t: int) -> np.ndarray:
        stream = StreamResampler(s, t, x.shape[1], Resample.Quality.WindowedSinc256)
        planar = np.ascontiguousarray(x.T)
        out = np.concatenate([stream.process(planar), stream.process(None)], axis=1)
        return np.ascontiguousarray(out.T)

    return convert


def tools() -> list[tuple[str, Converter]]:
    found: list[tuple[str, Converter | None]] = [
        ("ondra fast", ondra_converter("fast")), ("ondra high", ondra_converter("high")),
        ("ondra best", ondra_converter("best")), ("soxr HQ", soxr_converter("HQ")),
        ("soxr VHQ", soxr_converter("VHQ")), ("libsamplerate sinc_best", samplerate_converter()),
        ("scipy resample_poly", scipy_converter()), ("pedalboard WindowedSinc256", pedalboard_converter()),
    ]
    missing = [name for name, c in found if c is None]
    if missing:
        print(f"not installed, left out: {', '.join(missing)}", file=sys.stderr)
    return [(name, c) for name, c in found if c is not None]


# --- signals and measurements ---------------------------------------------------------

def sines(freqs: np.ndarray, phases: np.ndarray, t: np.ndarray) -> np.ndarray:
    return np.sum([np.sin(2 * np.pi * f * t + p) for f, p in zip(freqs, phases)], axis=0) / len(freqs)


def stereo(mono: np.ndarray) -> np.ndarray:
    return np.stack([mono, mono], axis=1).astype(np.float32)


def interior(n: int, rate: int) -> slice:
    edge = round(EDGE_S * rate)
    return slice(edge, n - edge)


def best_lag_error(y: np.ndarray, ideal: np.ndarray, rate: int) -> float:
    """dB of the RMS difference over the ideal's RMS, at the whole-frame shift that fits best."""
    n = min(len(y), len(ideal))
    keep = interior(n, rate)
    want = ideal[keep]
    best = math.inf
    for lag in range(-MAX_LAG, MAX_LAG + 1):
        got = y[keep.start + lag: keep.stop + lag]
        if len(got) != len(want):
            continue
        best = min(best, float(np.sqrt(np.mean((got - want) ** 2))))
    return 20 * math.log10(max(best, 1e-300) / float(np.sqrt(np.mean(want**2))))


def multitone_error(convert: Converter, s: int, t: int, seconds: float, top: float = 0.9) -> float:
    rng = np.random.default_rng(7)
    freqs = np.geomspace(20, top * min(s, t) / 2, 24)
    phases = rng.uniform(0, 2 * np.pi, len(freqs))
    x = stereo(sines(freqs, phases, np.arange(round(seconds * s)) / s))
    y = convert(x, s, t)[:, 0].astype(np.float64)
    return best_lag_error(y, sines(freqs, phases, np.arange(len(y)) / t), t)


def band_energy(y: np.ndarray, rate: int, above_hz: float) -> float:
    from scipy.signal import windows

    seg = y[interior(len(y), rate)]
    spectrum = np.abs(np.fft.rfft(seg * windows.kaiser(len(seg), 20.0))) ** 2
    freqs = np.fft.rfftfreq(len(seg), 1 / rate)
    return float(np.sum(spectrum[freqs > above_hz]))


def alias_rejection(convert: Converter, s: int, t: int, seconds: float) -> float:
    rng = np.random.default_rng(11)
    if t < s:
        freqs = np.linspace(1.02 * t / 2, 0.98 * s / 2, 12)
        above = 0.0
    else:
        freqs = np.linspace(0.5 * s / 2, 0.99 * s / 2, 12)
        above = s / 2
    phases = rng.uniform(0, 2 * np.pi, len(freqs))
    x = stereo(sines(freqs, phases, np.arange(round(seconds * s)) / s))
    y = convert(x, s, t)[:, 0].astype(np.float64)
    # One sine's energy, measured the same way at the input's rate and scaled
    # to the output's length: the figure holds for the worst of the sines.
    reference = band_energy(x[:, 0].astype(np.float64), s, 0.0) * (t / s) / len(freqs)
    leaked = band_energy(y, t, above)
    return -10 * math.log10(max(leaked, 1e-300) / reference)


def passband_deviation(convert: Converter, s: int, t: int, seconds: float, top: float = 0.9) -> float:
    freqs = np.geomspace(20, top * min(s, t) / 2, 40)
    tt = np.arange(round(seconds * s)) / s
    worst = 0.0
    for f in freqs:
        y = convert(stereo(0.5 * np.sin(2 * np.pi * f * tt)), s, t)[:, 0].astype(np.float64)
        keep = interior(len(y), t)
        ty = np.arange(len(y))[keep] / t
        basis = np.stack([np.sin(2 * np.pi * f * ty), np.cos(2 * np.pi * f * ty)], axis=1)
        coef, *_ = np.linalg.lstsq(basis, y[keep], rcond=None)
        worst = max(worst, abs(20 * math.log10(math.hypot(*coef) / 0.5)))
    return worst


def timings(converters: list[tuple[str, Converter]], x: np.ndarray, s: int, t: int,
            repeats: int) -> tuple[dict[str, float], dict[str, float]]:
    """Median wall seconds and least CPU seconds (of the calling thread: every
    tool here converts on it) per tool; the tools take turns within each
    round, so a busy machine weighs on all of them alike, and the least CPU
    time is the figure load disturbs least."""
    for _, convert in converters:
        convert(x, s, t)  # warm-up (and filter design)
    runs: dict[str, list[float]] = {name: [] for name, _ in converters}
    cpu: dict[str, list[float]] = {name: [] for name, _ in converters}
    for _ in range(repeats):
        for name, convert in converters:
            start, start_cpu = time.perf_counter(), time.thread_time()
            convert(x, s, t)
            cpu[name].append(time.thread_time() - start_cpu)
            runs[name].append(time.perf_counter() - start)
    return ({name: statistics.median(r) for name, r in runs.items()},
            {name: min(r) for name, r in cpu.items()})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="1 s of audio, one timing run")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the timed stereo signal")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tools", nargs="*", default=None,
                        help="only the tools whose names contain one of these words (e.g. ondra soxr)")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "resample.md")
    args = parser.parse_args()
    seconds, repeats, measure_s = (1.0, 1, 0.5) if args.quick else (args.seconds, args.repeats, 2.0)
    load = os.getloadavg()[0]

    report = Report()
    report.add(f"# Resampling: {seconds:g} s of stereo, float32")
    report.add()
    report.add("Time: median of the runs; ratio: the tool's time over `ondra high`'s (above 1: Ondra faster). "
               "Error: multitone against the ideal sines (dB, lower is better); alias: rejection (dB, higher is "
               "better); passband: largest deviation to 0.9 x the lower Nyquist (dB). CPU: the least CPU time "
               f"of the runs, and its ratio to `ondra high`'s. Load average at the start: {load:.2f}.")
    report.add()
    rng = np.random.default_rng(3)
    converters = [(name, c) for name, c in tools() if not args.tools or any(w in name for w in args.tools)]
    for s, t in PAIRS:
        x = (0.25 * rng.standard_normal((round(seconds * s), 2))).astype(np.float32)
        elapsed, cpu = timings(converters, x, s, t, repeats)
        base = elapsed.get("ondra high")
        base_cpu = cpu.get("ondra high")
        rows = []
        for name, convert in converters:
            ratio = f"{elapsed[name] / base:.2f}" if base else "-"
            cpu_ratio = f"{cpu[name] / base_cpu:.2f}" if base_cpu else "-"
            rows.append([name, f"{elapsed[name] * 1e3:.1f}", ratio, f"{cpu[name] * 1e3:.1f}", cpu_ratio,
                         f"{multitone_error(convert, s, t, measure_s):.1f}",
                         f"{alias_rejection(convert, s, t, measure_s):.1f}",
                         f"{passband_deviation(convert, s, t, 0.25):.4f}"])
        report.add(f"## {s / 1000:g} kHz -> {t / 1000:g} kHz")
        report.add()
        report.table(["tool", "time (ms)", "time / ondra high", "CPU (ms)", "CPU / ondra high", "error (dB)",
                      "alias rejection (dB)", "passband (± dB)"], rows)
    own_passbands(report, 0.5 if args.quick else 1.0)
    report.save(args.out)
    return 0


# Ondra's qualities, each measured within its own passband (fraction of the lower Nyquist).
QUALITY_PASSBANDS = {"fast": 0.8, "high": 0.9, "best": 0.95}
MORE_PAIRS = [(8_000, 48_000), (96_000, 44_100), (384_000, 8_000), (44_101, 48_000)]


def own_passbands(report: Report, seconds: float) -> None:
    report.add("## Ondra's qualities within their own passbands")
    report.add()
    report.add("Error and passband measured up to the quality's passband edge (fast 0.8, high 0.9, best 0.95 x "
               "the lower Nyquist). 44101 -> 48000 Hz (48000 / 44101 in lowest terms) gets no table of 48000 "
               "phases: it interpolates between 1024 (best 2048, fast 256).")
    report.add()
    rows = []
    for s, t in PAIRS + MORE_PAIRS:
        for quality, top in QUALITY_PASSBANDS.items():
            convert = ondra_converter(quality)
            r = ondra.Resampler(s, t, 1, quality=quality)  # type: ignore[arg-type]
            rows.append([f"{s} -> {t}", quality, str(r._native.stages), str(r.taps),
                         f"{multitone_error(convert, s, t, seconds, top):.1f}",
                         f"{alias_rejection(convert, s, t, seconds):.1f}",
                         f"{passband_deviation(convert, s, t, 0.25, top):.5f}"])
    report.table(["Hz", "quality", "stages", "taps (sharp stage)", "error (dB)", "alias rejection (dB)",
                  "passband (± dB)"], rows)


if __name__ == "__main__":
    sys.exit(main())
