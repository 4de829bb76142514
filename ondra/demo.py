"""A self-contained demonstration: synthesize a stereo signal, run it through a
default chain and print a before/after report."""

from __future__ import annotations

import time

import numpy as np

from _ondra_core import process_pipeline

SAMPLE_RATE = 48_000  # Hz

DEFAULT_CHAIN: list[dict] = [
    {"type": "gain", "db": 6.0},
    {"type": "distortion", "drive": 3.0},
    {"type": "clip", "threshold": 0.8},
    {"type": "gain", "db": -3.0},
]


def synthesize(seconds: float = 3.0, sample_rate: int = SAMPLE_RATE) -> np.ndarray:
    """Tones, a chord and percussive noise bursts, as float32 (frames, 2)."""
    t = np.arange(int(seconds * sample_rate)) / sample_rate
    left = 0.3 * np.sin(2 * np.pi * 220.0 * t)
    right = 0.3 * np.sin(2 * np.pi * 330.0 * t)
    chord = sum(0.12 * np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0))
    rng = np.random.default_rng(7)
    bursts = np.zeros_like(t)
    for start in np.arange(0.25, seconds, 0.5):
        i = int(start * sample_rate)
        n = min(int(0.08 * sample_rate), len(t) - i)
        bursts[i : i + n] = rng.standard_normal(n) * np.exp(-np.arange(n) / (0.015 * sample_rate)) * 0.5
    return np.stack([left + chord + bursts, right + chord + bursts], axis=1).astype(np.float32)


def _level_db(x: np.ndarray) -> tuple[float, float]:
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    rms = float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if x.size else 0.0
    to_db = lambda v: 20 * np.log10(v) if v > 0 else float("-inf")  # noqa: E731
    return to_db(peak), to_db(rms)


def main(argv: list[str] | None = None) -> int:
    signal = synthesize()
    start = time.perf_counter()
    out = process_pipeline(signal, SAMPLE_RATE, DEFAULT_CHAIN, workers=2)
    elapsed = time.perf_counter() - start
    print(f"Ondra demo: {signal.shape[0]} frames x {signal.shape[1]} channels at {SAMPLE_RATE} Hz")
    print("chain: " + " -> ".join(spec["type"] for spec in DEFAULT_CHAIN))
    print(f"{'channel':>8} {'peak in':>9} {'peak out':>9} {'rms in':>8} {'rms out':>8}  (dBFS)")
    for ch in range(signal.shape[1]):
        pin, rin = _level_db(signal[:, ch])
        pout, rout = _level_db(out[:, ch])
        print(f"{ch:>8} {pin:>9.2f} {pout:>9.2f} {rin:>8.2f} {rout:>8.2f}")
    print(f"processed in {elapsed * 1e3:.1f} ms ({signal.size / max(elapsed, 1e-9) / 1e6:.1f} M samples/s)")
    return 0
