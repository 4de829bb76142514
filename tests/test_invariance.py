"""Block size and worker count never change an effect's output: every type of
the catalogue (the core's through ondra._native.process, which gives their
bits, and the package's own), on 1 to 5 channels, at a high and a low sample
rate (at 1000 Hz the default delays echo within the test signal). The dynamic
equaliser sets its gain once per block, so only the worker count is free
there (its own tests cover the block size)."""

import itertools

import pytest

from f32 import assert_same_f32, make_signal
from ondra._native import process
from ondra.catalog import EFFECTS, TYPE_NAMES

# Keys set away from their defaults where the defaults would leave part of a
# type idle (a peaking or shelving band at 0 dB passes the signal unchanged).
KEYS = {
    "gain": {"db": 3.5},
    **{kind: {"stages": 2, "gain_db": -5.0} for kind in TYPE_NAMES if "gain_db" in EFFECTS[kind].keys_read},
    "deesser": {"threshold_db": -40.0},
    "phaser": {"feedback": 0.5},
}
BLOCK_SIZES = [1, 5, 7, 64, 600, 2048, 10**6, 2**64 - 1, 0]
WORKERS = [0, 1, 2, 3, 8]


@pytest.mark.parametrize("sample_rate", [48000, 1000])
@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_block_size_and_workers_never_change_the_output(type_name, sample_rate):
    spec = [{"type": type_name, **KEYS.get(type_name, {})}]
    block_sizes = [2048] if type_name == "dynamic_eq" else BLOCK_SIZES
    for channels in (1, 2, 3, 5):
        x = make_signal(600, channels, seed=50 + channels)
        expected = process(x, sample_rate, spec, block_sizes[0])
        for block_size, workers in itertools.product(block_sizes, WORKERS):
            assert_same_f32(process(x, sample_rate, spec, block_size, workers), expected)
