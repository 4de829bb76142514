"""ondra._native.Stream, the native side of ondra.Stream: a chain whose
state carries across calls. Feeding a signal chunk by chunk gives
process_pipeline's samples for the whole signal, bit for bit; the errors are
process_pipeline's. (ondra.Stream's own contract: tests/test_contract.py.)"""

import numpy as np
import pytest

from harness import refusal_while_busy
from hypothesis import given
from hypothesis import strategies as st

from _ondra_core import process_pipeline
from ondra._native import Stream
from ondra.catalog import EFFECTS

# The core's types, whose whole-signal reference is process_pipeline.
TYPES = sorted(name for name, info in EFFECTS.items() if info.core)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_bits_equal(actual, expected):
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def signal(frames, channels, seed):
    """Noise in bursts with silent gaps (tails ring out into subnormals)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((frames, channels)).astype(np.float32) * np.float32(0.5)
    gate = (np.arange(frames) // 300) % 3 != 2
    return x * gate[:, None].astype(np.float32)


def feed(stream, x, sizes):
    """The stream's output for x cut into chunks of the given sizes (the rest
    in one last chunk)."""
    out, start = [], 0
    for n in sizes:
        out.append(stream.process(x[start:start + n]))
        start += n
    out.append(stream.process(x[start:]))
    return np.concatenate(out)


@st.composite
def effect_spec(draw):
    effect = EFFECTS[draw(st.sampled_from(TYPES))]
    spec = {"type": effect.name}
    for param in effect.params:
        choice = draw(st.integers(0, 3))
        if choice == 1:
            spec[param.name] = param.example
        elif choice == 2 and not (param.integer or param.sizes_memory):
            spec[param.name] = draw(st.floats(-50.0, 2000.0, width=32))
    return spec


@st.composite
def chunked_case(draw):
    specs = draw(st.lists(effect_spec(), min_size=1, max_size=4))
    block_size = draw(st.sampled_from([1, 7, 64, 256, 2048]))
    frames = draw(st.integers(0, 3000))
    # dynamic_eq sets its gain once per block, so its chunks are whole blocks.
    whole_blocks = any(s["type"] == "dynamic_eq" for s in specs)
    sizes, total = [], 0
    while total < frames and len(sizes) < 12:
        if whole_blocks:
            n = block_size * draw(st.integers(0, max(1, 1024 // block_size)))
        else:
            n = draw(st.sampled_from([0, 1, 2, 3, 7, 13, 64, 257, 1000, 5000]))
        sizes.append(n)
        total += n
    return specs, block_size, frames, sizes


@given(
    case=chunked_case(),
    channels=st.integers(1, 5),
    sample_rate=st.sampled_from([8000, 22050, 48000]),
    workers=st.sampled_from([1, 2, 3]),
    seed=st.integers(0, 2**16),
)
def test_chunks_give_the_whole_signals_bits(case, channels, sample_rate, workers, seed):
    specs, block_size, frames, sizes = case
    x = signal(frames, channels, seed)
    expected = process_pipeline(x, sample_rate, specs, block_size=block_size, workers=workers)
    stream = Stream(specs, sample_rate, channels, block_size=block_size, workers=workers)
    assert_bits_equal(feed(stream, x, sizes), expected)
    assert stream.frames == frames


@pytest.mark.parametrize("type_name", TYPES)
def test_every_type_frame_by_frame_then_a_huge_chunk(type_name):
    x = signal(900, 3, seed=7)
    block_size = 1 if type_name == "dynamic_eq" else 64
    expected = process_pipeline(x, 44100, [{"type": type_name}], block_size=block_size)
    stream = Stream([{"type": type_name}], 44100, 3, block_size=block_size)
    assert_bits_equal(feed(stream, x, [1] * 300), expected)


def test_dynamic_eq_chunk_shorter_than_a_block_is_a_block_of_its_own():
    # Each call closes its last block at the call's end: the gain follows the
    # level of the audio that has arrived, with no added latency.
    x = signal(4096, 2, seed=3) * np.float32(4.0)
    spec = [{"type": "dynamic_eq", "threshold_db": -30.0}]
    stream = Stream(spec, 48000, 2, block_size=2048)
    assert_bits_equal(feed(stream, x, [256] * 15), process_pipeline(x, 48000, spec, block_size=256))


def test_tail_rings_out_as_trailing_silence_would():
    specs = [{"type": "delay", "delay_ms": 5.0, "feedback": 0.7}, {"type": "lowpass", "frequency_hz": 500.0},
             {"type": "chorus"}]
    x = signal(1000, 2, seed=1)
    padded = np.concatenate([x, np.zeros((2500, 2), np.float32)])
    stream = Stream(specs, 16000, 2)
    head = stream.process(x)
    ring = stream.tail(2500)
    assert ring.shape == (2500, 2) and ring.dtype == np.float32 and np.any(ring != 0)
    assert_bits_equal(np.concatenate([head, ring]), process_pipeline(padded, 16000, specs))
    assert stream.frames == 3500
    assert stream.tail(0).shape == (0, 2)


def test_reset_returns_to_the_state_of_a_new_stream():
    specs = [{"type": "phaser"}, {"type": "compressor"}, {"type": "ping_pong_delay"}]
    x = signal(2000, 2, seed=2)
    stream = Stream(specs, 48000, 2)
    first = stream.process(x)
    stream.process(x)
    stream.reset()
    assert stream.frames == 0
    assert_bits_equal(stream.process(x), first)


def test_specs_are_copied_at_construction():
    specs = [{"type": "gain", "db": -6.0}]
    stream = Stream(specs, 48000, 1)
    specs[0]["db"] = 12.0
    specs.append({"type": "clip"})
    stream.reset()
    x = signal(100, 1, seed=4)
    assert_bits_equal(stream.process(x), process_pipeline(x, 48000, [{"type": "gain", "db": -6.0}]))
    assert len(stream) == 1


def test_out_is_filled_in_place_and_returned():
    x = signal(512, 2, seed=5)
    expected = process_pipeline(x, 48000, [{"type": "delay"}])
    buf = np.full_like(x, np.nan)
    source = x.copy()
    result = Stream([{"type": "delay"}], 48000, 2).process(x, out=buf)
    assert result is buf
    assert_bits_equal(buf, expected)
    np.testing.assert_array_equal(x, source)
    in_place = x.copy()
    assert Stream([{"type": "delay"}], 48000, 2).process(in_place, out=in_place) is in_place
    assert_bits_equal(in_place, expected)


def test_chunks_are_converted_like_process_pipelines_input():
    x = signal(300, 2, seed=6).astype(np.float64)
    strided = np.asfortranarray(x)
    expected = process_pipeline(x, 48000, [{"type": "tremolo"}])
    assert_bits_equal(Stream([{"type": "tremolo"}], 48000, 2).process(strided), expected)


@pytest.mark.parametrize("out, error, message", [
    (np.zeros((64, 2), np.float64), TypeError, "float32"),
    ([[0.0, 0.0]] * 64, TypeError, "NumPy"),
    (np.zeros((63, 2), np.float32), ValueError, r"shape \(64, 2\)"),
    (np.zeros((64, 3), np.float32), ValueError, r"shape \(64, 2\)"),
    (np.zeros((2, 64), np.float32).T, ValueError, "C-contiguous"),
    (np.zeros((64, 2), np.float32)[::-1], ValueError, "C-contiguous"),
])
def test_unusable_out_is_refused_before_any_state_changes(out, error, message):
    stream = Stream([{"type": "delay"}], 48000, 2)
    with pytest.raises(error, match=message):
        stream.process(np.ones((64, 2), np.float32), out=out)
    assert stream.frames == 0


def test_read_only_out_is_refused():
    out = np.zeros((8, 1), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        Stream([], 48000, 1).process(np.ones((8, 1), np.float32), out=out)


def test_wrong_channel_count_names_both_counts():
    stream = Stream([{"type": "gain"}], 48000, 2)
    with pytest.raises(ValueError, match=r"2 channel\(s\); the chunk has 3"):
        stream.process(np.zeros((10, 3), np.float32))
    assert stream.frames == 0


@pytest.mark.parametrize("specs, sample_rate", [
    ([{"type": "Gain"}], 48000),
    ([{"db": 3.0}], 48000),
    ([{"type": "gain", "db": "3"}], 48000),
    ([{"type": "lowpass", "stages": 2.0}], 48000),
    ([{"type": "gain"}, "gain"], 48000),
    ([{"type": "delay", "delay_ms": float("inf")}], 48000),
    ([{"type": "gain"}], 0),
    ([{"type": b"\xff"}], 48000),
])
def test_construction_raises_what_process_pipeline_raises(specs, sample_rate):
    with pytest.raises(Exception) as core:
        process_pipeline(np.zeros((1, 2), np.float32), sample_rate, specs)
    with pytest.raises(core.type) as ours:
        Stream(specs, sample_rate, 2)
    assert str(ours.value) == str(core.value)


@pytest.mark.parametrize("args, error", [
    (([], 48000, 0), "at least one channel"),
    (([], 48000, -3), "at least one channel"),
])
def test_stream_needs_a_channel(args, error):
    with pytest.raises(RuntimeError, match=error):
        Stream(*args)


def test_chunk_must_be_two_dimensional():
    with pytest.raises(RuntimeError, match="exactly 2 dimensions"):
        Stream([], 48000, 1).process(np.zeros(8, np.float32))


@pytest.mark.parametrize("args", [([], 48000.0, 2), ([], 48000, 2.0), ([], 48000, 2, -1), ([], 48000, 2, 64, -1)])
def test_refused_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        Stream(*args)


def test_a_second_thread_is_refused_while_a_chunk_is_processed():
    # The chunk takes long enough that the main thread, which runs while the
    # worker holds no interpreter lock, gets to try the same stream.
    stream = Stream([{"type": "phaser", "stages": 32}] * 4, 48000, 2)
    refused = refusal_while_busy(stream, lambda: stream.process(np.zeros((1, 2), np.float32)))
    assert refused is not None and "in use by another thread" in str(refused)
    assert stream.frames >= 1 << 20
    stream.process(np.zeros((4, 2), np.float32))  # usable again afterwards


def test_absurd_tail_raises_instead_of_crashing():
    with pytest.raises((MemoryError, ValueError)):
        Stream([], 48000, 2).tail(2**62)
