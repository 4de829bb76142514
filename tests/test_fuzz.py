"""Property: whatever the shapes, spec lists and values, a call (of the core,
or of the package's module with its own types) returns an
array of the input's shape or raises one of the documented exceptions; it
never crashes or hangs."""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _ondra_core import process_pipeline
from ondra._native import process
from ondra.catalog import EFFECTS

DOCUMENTED = (RuntimeError, ValueError, MemoryError)

wild_values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1e6, max_value=1e6),
    st.integers(-10**6, 10**6),
    st.sampled_from([0, -1, 1, 2**31, -(2**31) - 1, 10**400, True, False]),
    st.none(),
    st.text(max_size=3),
    st.just([1.0]),
)
# Keys that size buffers stay modest here; absurd sizes have their own tests.
sizing_values = st.one_of(st.floats(min_value=-50.0, max_value=500.0), st.sampled_from([None, "x", 0, -1]))
integer_values = st.one_of(st.integers(-4, 16), st.sampled_from([2.0, 2**31, None, True]))


@st.composite
def spec(draw):
    name = draw(st.sampled_from([*EFFECTS, "Gain", "", "unknown"]))
    result = {"type": name}
    if draw(st.integers(0, 9)) == 0:
        result["type"] = draw(st.one_of(st.binary(max_size=6), st.integers(), st.none()))
    for param in EFFECTS[name].params if name in EFFECTS else ():
        if draw(st.booleans()):
            strategy = integer_values if param.integer else sizing_values if param.sizes_memory else wild_values
            result[param.name] = draw(strategy)
    if draw(st.integers(0, 4)) == 0:
        result["extra_key"] = draw(wild_values)
    if draw(st.integers(0, 9)) == 0:
        del result["type"]
    return result


@given(
    audio=hnp.arrays(
        np.float32,
        st.tuples(st.integers(0, 48), st.integers(1, 5)),
        elements=st.floats(width=32, allow_nan=True, allow_infinity=True),
    ),
    sample_rate=st.one_of(st.sampled_from([1, 2, 8, 1000, 44100, 48000]), st.integers(1, 192000)),
    specs=st.lists(spec(), max_size=4),
    block_size=st.sampled_from([0, 1, 3, 64, 2048, 2**64 - 1]),
    workers=st.sampled_from([0, 1, 2, 3, 8]),
)
def test_any_call_returns_or_raises_documented_errors(audio, sample_rate, specs, block_size, workers):
    before = audio.copy()
    # The core, and the package's module with its own types as well.
    for run in (process_pipeline, process):
        try:
            out = run(audio, sample_rate, specs, block_size, workers)
        except DOCUMENTED:
            pass
        else:
            assert out.shape == audio.shape and out.dtype == np.float32
        np.testing.assert_array_equal(audio, before)
