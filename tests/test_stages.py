"""The file job's stages (ondra.stages): a file through the job equals the
same edits and chain applied to the whole signal with NumPy, ondra.edits,
ondra.resample and Chain; look-ahead is compensated; the stages keep their
documented order."""

from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import ondra
import ondra.job
from ondra.job import process_file
from ondra.options import Options

SR = 22050


def noise(frames, channels, seed=0, level=0.5):
    rng = np.random.default_rng(seed)
    return (level * rng.standard_normal((frames, channels))).astype(np.float32)


@pytest.fixture
def small_chunks(monkeypatch):
    # Chunks of 2 KiB: a few thousand frames make many chunks.
    monkeypatch.setattr(ondra.job, "CHUNK_BYTES", 2048)


def run_job(tmp_path: Path, x, chain, rate=SR, **options):
    src, out = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(src, x, rate, subtype="FLOAT")
    counted = []
    process_file(src, out, chain, Options(overwrite=True, **options), on_frames=counted.append)
    y, out_rate = sf.read(out, dtype="float32", always_2d=True)
    assert sum(counted) == len(y)
    return y, out_rate


@pytest.mark.parametrize("chain, block_size, tail", [
    ([{"type": "true_peak_limiter", "ceiling_db": -6}], 2048, 0.0),
    ([{"type": "true_peak_limiter", "ceiling_db": -6, "lookahead_ms": 5}], 2048, 0.1),
    ([{"type": "convolution"}], 2048, 0.0),  # a unit impulse: the partition is the latency
    ([{"type": "dynamic_eq", "threshold_db": -30}, {"type": "true_peak_limiter"}], 100, 0.05),
])
def test_look_ahead_is_compensated(tmp_path, small_chunks, chain, block_size, tail):
    x = noise(5003, 2, level=0.7)
    y, _ = run_job(tmp_path, x, chain, block_size=block_size, tail_seconds=tail)
    whole = np.concatenate([x, np.zeros((round(tail * SR), 2), np.float32)])
    np.testing.assert_array_equal(y, ondra.Chain(chain)(whole, SR, block_size=block_size))
