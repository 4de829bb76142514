"""The module's face: import, signature, argument conversion, the driver's
checks and messages, spec decoding and the lock released while processing."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _ondra_core
from _ondra_core import process_pipeline

SR = 48000
SIGNATURE = (
    "process_pipeline(input: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
    "sample_rate: typing.SupportsInt | typing.SupportsIndex, specs: list, "
    "block_size: typing.SupportsInt | typing.SupportsIndex = 2048, "
    "workers: typing.SupportsInt | typing.SupportsIndex = 1) -> numpy.typing.NDArray[numpy.float32]"
)
CAST_ERROR = "Unable to cast Python instance of type "


@pytest.fixture
def x():
    return np.linspace(-1, 1, 64, dtype=np.float32).reshape(32, 2)


# --- module -------------------------------------------------------------------

def test_module_doc_signature_and_exports():
    assert _ondra_core.__doc__ == "Native DSP core for Ondra."
    assert _ondra_core.process_pipeline.__doc__.strip() == SIGNATURE
    assert [n for n in dir(_ondra_core) if not n.startswith("__")] == ["process_pipeline"]


def import_error_in_isolated_subinterpreter(source):
    """The name of the exception that running `source` raises in a new
    isolated subinterpreter (None if none): the module is _interpreters from
    CPython 3.13 on, _xxsubinterpreters in 3.12."""
    try:
        import _interpreters
    except ImportError:
        import _xxsubinterpreters as legacy

        iid = legacy.create(isolated=True)
        try:
            legacy.run_string(iid, source)
        except legacy.RunFailedError as err:
            return str(err).split(":", 1)[0].removeprefix("<class '").removesuffix("'>")  # "<class 'X'>: ..."
        finally:
            legacy.destroy(iid)
        return None
    iid = _interpreters.create("isolated")
    try:
        err = _interpreters.run_string(iid, source)
    finally:
        _interpreters.destroy(iid)
    return None if err is None else err.type.__name__


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters (own GIL) arrived in CPython 3.12")
def test_import_in_isolated_subinterpreter_fails():
    assert import_error_in_isolated_subinterpreter("import _ondra_core") == "ImportError"


# --- argument conversion -------------------------------------------------------

@pytest.mark.parametrize(
    "make_input",
    [
        lambda a: a.astype(np.float64),
        lambda a: a.tolist(),
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=0)[::2],
        lambda a: a.astype(">f4"),
        lambda a: (a * 100).astype(np.int64),
    ],
    ids=["float64", "nested-list", "fortran", "strided", "big-endian", "int64"],
)
def test_input_is_converted_to_c_contiguous_float32(x, make_input):
    given = make_input(x)
    expected = np.asarray(given, dtype=np.float32)
    out = process_pipeline(given, SR, [])
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected)


def test_result_is_a_new_array_and_input_is_untouched(x):
    before = x.copy()
    out = process_pipeline(x, SR, [{"type": "gain", "db": 6}])
    assert out is not x and not np.shares_memory(out, x)
    np.testing.assert_array_equal(x, before)
    empty_chain = process_pipeline(x, SR, [])
    assert empty_chain is not x and not np.shares_memory(empty_chain, x)
    np.testing.assert_array_equal(empty_chain, x)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "kwargs",
    [
        {"input": object()},
        {"input": "not audio"},
        {"sample_rate": 48000.0},
        {"sample_rate": 2**31},
        {"sample_rate": "48000"},
        {"specs": ({"type": "gain"},)},
        {"specs": {"type": "gain"}},
        {"block_size": -1},
        {"block_size": 64.0},
        {"block_size": 2**64},
        {"workers": -1},
        {"workers": 2.0},
        {"workers": 2**32},
    ],
    ids=lambda kw: f"{next(iter(kw))}={next(iter(kw.values()))!r}"[:40],
)
def test_refused_arguments_raise_type_error(x, kwargs):
    args = {"input": x, "sample_rate": SR, "specs": [], **kwargs}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        process_pipeline(**args)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"sample_rate": np.int64(44100)},
        {"sample_rate": Index(22050)},
        {"sample_rate": True},
        {"specs": type("Specs", (list,), {})([{"type": "gain"}])},
        {"block_size": 2**64 - 1},
        {"block_size": np.uint64(7)},
        {"workers": 2**32 - 1},
        {"workers": 0},
        {"block_size": 0},
    ],
    ids=lambda kw: f"{next(iter(kw))}={next(iter(kw.values()))!r}"[:40],
)
def test_accepted_arguments(x, kwargs):
    args = {"input": x, "sample_rate": SR, "specs": [], **kwargs}
    np.testing.assert_array_equal(process_pipeline(**args), x)


def test_keywords_and_defaults(x):
    spec = [{"type": "distortion"}]
    by_keyword = process_pipeline(input=x, sample_rate=SR, specs=spec, workers=4)
    np.testing.assert_array_equal(by_keyword, process_pipeline(x, SR, spec))
    np.testing.assert_array_equal(process_pipeline(x, SR, spec, 0, 0), process_pipeline(x, SR, spec, 2048, 1))


# --- driver checks --------------------------------------------------------------

DIMS = "Audio buffers must have exactly 2 dimensions: (frames, channels)."
RATE = "sample_rate must be positive."
CHANNELS = "Audio buffers must have at least one channel."
TOO_WIDE = "Audio buffers must have fewer than 2^31 channels."


@pytest.mark.parametrize(
    "shape, sample_rate, message",
    [
        ((8,), SR, DIMS),
        ((2, 3, 4), SR, DIMS),
        ((), SR, DIMS),
        ((8,), 0, DIMS),  # dimensions are checked first
        ((8, 0), SR, CHANNELS),
        ((8, 0), 0, RATE),  # then the sample rate
        ((8, 2), 0, RATE),
        ((8, 2), -44100, RATE),
        ((0, 2**31), SR, TOO_WIDE),  # no silent truncation of the channel count
        ((0, 2**32 + 2), SR, TOO_WIDE),
    ],
)
def test_driver_checks_in_order(shape, sample_rate, message):
    with pytest.raises(RuntimeError) as info:
        process_pipeline(np.zeros(shape, np.float32), sample_rate, [{"type": "nope"}])
    assert str(info.value) == message


def test_zero_frames_still_decode_specs():
    out = process_pipeline(np.zeros((0, 2), np.float32), SR, [{"type": "gain"}])
    assert out.shape == (0, 2) and out.dtype == np.float32
    with pytest.raises(RuntimeError, match="^Unknown effect type: nope$"):
        process_pipeline(np.zeros((0, 2), np.float32), SR, [{"type": "nope"}])


# --- effect state and the machine's memory ----------------------------------------

PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
GIB = 2**30


def state_outcome(shape, specs, limit=None):
    """Runs process_pipeline(zeros(shape), 48000, specs) in a fresh interpreter
    (with `limit`: (resource, bytes) set first); returns the exception's type
    name ("" on success) and how far the process's peak resident memory grew
    during the call, in bytes."""
    script = textwrap.dedent(f"""
        import resource, numpy as np
        if {limit!r} is not None:
            resource.setrlimit(getattr(resource, {limit!r}[0]), ({limit!r}[1],) * 2)
        from _ondra_core import process_pipeline
        x = np.zeros({shape!r}, np.float32)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            process_pipeline(x, 48000, {specs!r})
            outcome = ""
        except Exception as e:
            outcome = type(e).__name__
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(outcome or "-", grown * 1024)
    """)
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome, grown = done.stdout.split()
    return outcome.strip("-"), int(grown)


# Each case needs more state than the machine has; the first two are the
# stages of lowpass sections (8 bytes a section and channel), the third two
# delay lines that each fit alone but not together.
TOO_LARGE = [
    ((16, 2), [{"type": "lowpass", "stages": 2**31 - 1}], 2 * (2**31 - 1) * 8),
    ((16, 5), [{"type": "lowpass", "stages": 3 * 2**28}], 5 * 3 * 2**28 * 8),
    ((16, 1), [{"type": "delay", "delay_ms": PHYSICAL_MEMORY * 0.6 / 4 / 48},
               {"type": "delay", "delay_ms": PHYSICAL_MEMORY * 0.6 / 4 / 48}], PHYSICAL_MEMORY * 1.2),
]


@pytest.mark.parametrize("shape, specs, needed", TOO_LARGE)
def test_state_beyond_physical_memory_is_refused_untouched(shape, specs, needed):
    if needed <= PHYSICAL_MEMORY:
        pytest.skip("this machine has the memory for it")
    outcome, grown = state_outcome(shape, specs)
    assert outcome == "MemoryError"
    assert grown < 300 * 2**20


@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_state_beyond_the_processs_limit_is_refused_untouched(limit, memory_limits):
    """Two delay lines of 0.6 GiB each under a 1 GiB limit: each alone could
    be allocated, so without the limit in the ceiling the first is filled
    before the second fails; with it nothing is touched."""
    delay_ms = 0.6 * GIB / 4 / 48
    outcome, grown = state_outcome((16, 1), [{"type": "delay", "delay_ms": delay_ms}] * 2, (limit, GIB))
    assert outcome == "MemoryError"
    assert grown < 100 * 2**20


@pytest.mark.parametrize("kind", ["compressor", "tremolo", "rotary_speaker", "lowpass", "phaser"])
def test_zero_frames_build_no_per_channel_state(kind):
    # 2^28 channels: 1-2 GiB of state for these types, none of it needed.
    outcome, grown = state_outcome((0, 2**28), [{"type": kind}])
    assert outcome == ""
    assert grown < 300 * 2**20


# --- spec decoding ---------------------------------------------------------------

class Spec(dict):
    pass


def test_spec_forms_equivalent_to_a_dict(x):
    expected = process_pipeline(x, SR, [{"type": "gain", "db": -6.0}])
    for spec in (
        [("type", "gain"), ("db", -6.0)],
        Spec(type="gain", db=-6.0),
        {"type": b"gain", "db": -6.0},
        {"type": bytearray(b"gain"), "db": -6},
        {"type": "gain", "db": -6.0, "unknown_key": "ignored"},
    ):
        np.testing.assert_array_equal(process_pipeline(x, SR, [spec]), expected)


@pytest.mark.parametrize(
    "spec, error, message",
    [
        ({}, RuntimeError, "^Effect spec is missing the 'type' field\\.$"),
        ({"db": 3}, RuntimeError, "^Effect spec is missing the 'type' field\\.$"),
        ({"type": "Gain"}, RuntimeError, "^Unknown effect type: Gain$"),
        ({"type": " gain"}, RuntimeError, "^Unknown effect type:  gain$"),
        ({"type": ""}, RuntimeError, "^Unknown effect type: $"),
        ({"type": 5}, RuntimeError, "^" + CAST_ERROR),
        ({"type": None}, RuntimeError, "^" + CAST_ERROR),
        ({"type": "\ud800"}, RuntimeError, "^" + CAST_ERROR),  # not encodable as UTF-8
        ({"type": "gain", "db": None}, RuntimeError, "^" + CAST_ERROR),
        ({"type": "gain", "db": "6"}, RuntimeError, "^" + CAST_ERROR),
        ({"type": "gain", "db": 10**400}, RuntimeError, "^" + CAST_ERROR),
        ({"type": "gain", "db": [1.0]}, RuntimeError, "^" + CAST_ERROR),
        ("gain", ValueError, "dictionary update sequence"),
        (5, TypeError, "not iterable"),
    ],
)
def test_bad_specs(x, spec, error, message):
    with pytest.raises(error, match=message):
        process_pipeline(x, SR, [spec])


def test_unknown_type_message_keeps_the_whole_text(x):
    with pytest.raises(RuntimeError) as info:
        process_pipeline(x, SR, [{"type": "gain\x00tail"}])
    assert str(info.value) == "Unknown effect type: gain\x00tail"
    # Bytes that are not UTF-8 still give the RuntimeError, shown escaped.
    with pytest.raises(RuntimeError) as info:
        process_pipeline(x, SR, [{"type": b"g\xffain"}])
    assert str(info.value) == "Unknown effect type: g\\xffain"


@pytest.mark.parametrize(
    "value, linear",
    [(True, 10 ** (1 / 20)), (np.float64(-6.0), 10 ** (-6 / 20)), (np.int32(20), 10.0), (Index(20), 10.0)],
)
def test_float_reader_accepts_numbers(value, linear):
    out = process_pipeline(np.ones((1, 1), np.float32), SR, [{"type": "gain", "db": value}])
    assert out[0, 0] == pytest.approx(linear, rel=1e-6)


def test_python_errors_propagate_unchanged(x):
    class Boom(Exception):
        pass

    class Exploding(dict):
        def __getitem__(self, key):
            raise Boom(key)

    class BadMapping:
        def keys(self):
            raise Boom("keys")

    with pytest.raises(Boom):
        process_pipeline(x, SR, [Exploding(type="gain")])
    with pytest.raises(Boom):
        process_pipeline(x, SR, [BadMapping()])


def test_bad_spec_anywhere_means_nothing_is_processed(x):
    before = x.copy()
    with pytest.raises(RuntimeError, match="Unknown effect type: oops"):
        process_pipeline(x, SR, [{"type": "gain", "db": 6}, {"type": "clip"}, {"type": "oops"}])
    np.testing.assert_array_equal(x, before)


def test_spec_changed_while_a_key_is_read(x):
    # A key equal to "db" that removes itself from the spec when compared a
    # second time: a read that asks "is the key there" and then "get the key"
    # finds it, then loses it (KeyError); one lookup sees the value.
    spec = {"type": "gain"}
    compared = []

    class Vanishing(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            compared.append(other)
            if len(compared) > 1:
                spec.pop(self, None)
            return str.__eq__(self, other)

    spec[Vanishing("db")] = 6.0
    expected = process_pipeline(x, SR, [{"type": "gain", "db": 6.0}])
    np.testing.assert_array_equal(process_pipeline(x, SR, [spec]), expected)


def test_spec_list_mutated_during_decoding(x):
    specs = []

    class Shrinking:
        def __float__(self):
            specs.clear()
            return 0.0

    specs.extend([{"type": "gain", "db": Shrinking()}, {"type": "gain"}, {"type": "gain"}])
    np.testing.assert_array_equal(process_pipeline(x, SR, specs), x)


# --- threads ------------------------------------------------------------------

def test_interpreter_lock_is_released_while_processing():
    """A Python thread keeps running during a long call: the largest pause it
    sees inside the call window is far shorter than the call."""
    x = np.random.default_rng(0).standard_normal((200_000, 2)).astype(np.float32)
    chain = [{"type": "distortion", "drive": 1.5}] * 40
    stamps = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    t0 = time.perf_counter()
    process_pipeline(x, SR, chain)
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    inside = [t for t in stamps if t0 <= t <= t1]
    duration = t1 - t0
    assert duration > 0.05, "the call is too short to tell"
    gaps = np.diff([t0, *inside, t1])
    assert gaps.max() < duration / 2


def test_concurrent_calls_share_nothing(rng):
    x = rng.standard_normal((20_000, 3)).astype(np.float32)
    chains = [[{"type": "gain", "db": float(i)}, {"type": "distortion", "drive": 1 + i}] for i in range(6)]
    expected = [process_pipeline(x, SR, c) for c in chains]
    results = [None] * len(chains)

    def work(i):
        results[i] = process_pipeline(x, SR, chains[i], workers=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(chains))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def test_many_workers_on_many_channels(rng):
    x = rng.standard_normal((3, 600)).astype(np.float32)
    chain = [{"type": "distortion"}]
    np.testing.assert_array_equal(process_pipeline(x, SR, chain, workers=600), process_pipeline(x, SR, chain))
