"""One audio file through an effect chain in bounded memory.

A reader thread decodes the source into a few preallocated chunks, the calling
thread runs each chunk through an `ondra.Stream` in place, and a writer thread
encodes it into a temporary file beside the target; the codecs (native for PCM
and float WAV/AIFF, see ondra.fastio; libsndfile for the rest) and the core all
release the interpreter lock, so the three overlap. Peak memory is the
chunks (about 4 MiB), whatever the file's length. The output is put in place
only when complete (see ondra.audiofile.OutputFile).

The chain's warnings that only the file's sample rate brings (ClampWarning),
a short source (ShortFileWarning) and the output's levels (LevelWarning) go
to the job's `warn` callback, by default to warnings.warn.
"""

from __future__ import annotations

import contextlib
import math
import os
import queue
import re
import threading
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import soundfile as sf

from ondra import _native
from ondra.audiofile import (AudioError, OutputExists, OutputFile, check_output_format, copy_tags, format_of,
                            check_output_name, output_subtype, read_channel_mask, remove_stale_temporaries, same_audio, system_error,
                            write_channel_mask)
from ondra.chain import Chain, ChainLike, as_chain
from ondra.effect import ClampWarning
from ondra.fastio import FastReader, open_reader, open_writer
from ondra.levels import ClipCounter, Normalizer, apply_gain, dither_rng, integer_bits, tpdf_dither
from ondra.options import DEFAULT_BLOCK_SIZE, Options

CHUNK_BYTES = 1 << 19  # one chunk in memory: 512 KiB, 65536 frames of stereo
# Chunks in flight: one being read, one processed, one written, and spares so
# that a stage the scheduler delays does not stall the other two.
CHUNKS = 8
POLL_SECONDS = 0.05  # how often a waiting thread looks at the cancel flag


_T = TypeVar("_T")

class Cancelled(Exception):
    """The job was cancelled; nothing was written."""


class ShortFileWarning(UserWarning):
    """A source holds less audio than its header says."""


class LevelWarning(UserWarning):
    """About an output's level: a normalisation that clips or finds nothing
    to measure, or samples an integer output format cannot hold."""


@dataclass(frozen=True)
class FilePlan:
    """What a job will do, from the source's header alone."""

    frames: int  # as the header says
    sample_rate: int  # Hz
    channels: int
    subtype: str  # of the output
    tail_frames: int
    source_subtype: str = ""  # as libsndfile names it: PCM_16, FLOAT, VORBIS ...

    @property
    def total_frames(self) -> int:
        return self.frames + self.tail_frames


def plan_file(source: Path, target: Path, options: Options) -> FilePlan:
    """Checks a job without reading audio: the source's header, the output's
    format against the source's sample rate and channel count, and (without
    overwrite) that the target does not exist. Raises AudioError naming the
    source, or OutputError naming the target."""
    try:
        info = sf.info(str(source))
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError) as err:
        raise AudioError(f"cannot read {source}: {_read_reason(source, err)}") from None
    subtype = output_subtype(target, options.subtype, info.subtype)
    check_output_format(target, subtype, info.samplerate, info.channels)
    tail_frames = round(options.tail_seconds * info.samplerate)
    check_output_name(target, subtype, info.frames + tail_frames, info.channels)
    if not options.overwrite and options.batch is None and os.path.lexists(target):
        if not target.exists():
            raise OutputExists(f"output {target} is a symbolic link to a missing file (pass --overwrite to "
                               "replace the link)")
        raise OutputExists(f"output {target} exists (pass --overwrite to replace it)")
    return FilePlan(info.frames, info.samplerate, info.channels, subtype, tail_frames, info.subtype)


def process_file(source: Path, target: Path, chain: ChainLike, options: Options | None = None, *,
                 on_frames: Callable[[int], None] | None = None,
                 cancel: threading.Event | None = None,
                 warn: Callable[[Warning], None] | None = None) -> None:
    """Runs `source` through `chain` (any form of chain) into `target`, in chunks of
    whole blocks on overlapping threads. Calls on_frames(n) (on the calling
    thread) as frames are written; raises Cancelled soon after `cancel` is
    set, AudioError naming the user's path on failure. Either way no
    temporary file is left and an existing target is untouched (unless
    options.overwrite and the job succeeds). The output keeps the source's
    text tags and (WAV) channel mask where its format has room for them.

    With a normalisation target the chain runs twice: a first pass over the
    file only measures its output, the second writes it with the gain.
    Warnings (ClampWarning for what the file's sample rate makes the core
    clamp, ShortFileWarning, LevelWarning) go to `warn`, by default to
    warnings.warn."""
    effects = as_chain(chain)
    options = options or Options()
    options.check_for_chain(effect.type_name for effect in effects)
    cancel = cancel or threading.Event()
    if cancel.is_set():
        raise Cancelled(str(source))
    plan = plan_file(source, target, options)
    for note in effects.rate_notes(plan.sample_rate):
        _warn(warn, ClampWarning(note))
    frames = _chunk_frames(options.block_size, plan, effects)
    try:
        buffers = [np.empty((frames, plan.channels), np.float32) for _ in range(CHUNKS)]
    except MemoryError:
        raise AudioError(f"not enough memory for {source}: {CHUNKS} chunks of {frames} frames x "
                         f"{plan.channels} channels") from None
    gain_db = _normalisation_gain(source, target, effects, plan, options, buffers, cancel, warn) \
        if options.normalizes else 0.0
    levels = _OutputLevels(plan, gain_db, _dither_bits(plan, options), target.name)
    stream = _stream(source, effects, plan, options)
    reader = _open(source)
    remove_stale_temporaries(target, options.batch)
    with reader, OutputFile(target, overwrite=options.overwrite, batch=options.batch) as out:
        if _header_claims_more(reader.extra_info, reader.frames):
            _warn(warn, ShortFileWarning(f"{source} holds less audio than its header says (cut short?); processing "
                                         f"the {reader.frames} frames it holds"))
        writer = _open_writer(out.fd, target, plan, reader)
        job = _Pipeline(reader, writer, stream, buffers, plan.tail_frames, cancel, on_frames, levels.apply)
        finished = False
        try:
            with _job_errors(source, target):
                job.run()
            finished = True
        finally:
            job.stop_threads()
            # Closed before the temporary file's descriptor is: libsndfile
            # writes the header on close.
            if not finished:
                with contextlib.suppress(sf.LibsndfileError, RuntimeError, OSError):
                    writer.close()
        try:
            writer.close()
        except (sf.LibsndfileError, RuntimeError, OSError) as err:
            raise AudioError(f"cannot write {target}: {_reason(system_error(err))}") from None
        if job.read_error is not None:
            _warn(warn, ShortFileWarning(f"{source}: reading stopped after {job.frames_read} of {reader.frames} "
                                         f"frames ({_reason(job.read_error)}); the output holds those frames"))
        elif job.frames_read < reader.frames and not cancel.is_set():
            # The file shrank while it was read (truncated, replaced).
            _warn(warn, ShortFileWarning(f"{source} ended after {job.frames_read} of the {reader.frames} frames "
                                         "its header promised (cut short while it was read?); the output holds "
                                         "those frames"))
        if cancel.is_set():
            raise Cancelled(str(source))
        if levels.clips is not None and levels.clips.clipped:
            _warn(warn, LevelWarning(f"{target}: {levels.clips.clipped} samples clipped at the full scale of "
                                     f"{plan.subtype} (peak {levels.clips.peak.dbfs():+.2f} dBFS)"))
        if format_of(target) == "WAV":
            _copy_channel_mask(source, out.path, target)
            out.relock()
        try:
            out.commit()
        except OutputExists:
            if options.batch is not None and same_audio(out.path, target):
                return  # an earlier attempt of this very job put it in place
            raise
        except OSError as err:
            raise AudioError(f"cannot write {target}: {_reason(err)}") from None


def _warn(warn: Callable[[Warning], None] | None, warning: Warning) -> None:
    if warn is None:
        warnings.warn(warning, stacklevel=3)  # shown at process_file's caller
    else:
        warn(warning)


def _stream(source: Path, chain: Chain, plan: FilePlan, options: Options) -> _native.Stream:
    try:
        return _native.Stream(chain.native_specs(), plan.sample_rate, plan.channels, options.block_size,
                              options.workers)
    except MemoryError:
        raise AudioError(str(chain.memory_error(plan.sample_rate, plan.channels, options.block_size,
                                                options.workers, where=f" on {source}"))) from None
    except (RuntimeError, ValueError, TypeError) as err:
        raise AudioError(f"cannot process {source}: {err}") from None


# --- the codec switch: PCM and float WAV/RF64/W64/AIFF through the native codec
# (ondra.fastio), everything else through libsndfile; ONDRA_CODEC=libsndfile
# forces libsndfile for all. Both give the same samples and bytes.

def _open(source: Path) -> sf.SoundFile | FastReader:
    fast = open_reader(source)
    if fast is not None:
        return fast
    try:
        return sf.SoundFile(str(source))
    except (sf.LibsndfileError, RuntimeError, OSError) as err:
        raise AudioError(f"cannot read {source}: {_read_reason(source, err)}") from None


def _open_writer(fd: int, target: Path, plan: FilePlan, reader: sf.SoundFile | FastReader) -> Any:
    """The writer of the output file open at `fd`, with `reader`'s tags."""
    fmt = format_of(target)
    fast = open_writer(fd, fmt, plan.subtype, plan.sample_rate, plan.channels, plan.total_frames, reader)
    if fast is not None:
        return fast
    try:
        writer = sf.SoundFile(fd, "w", plan.sample_rate, plan.channels, plan.subtype, format=fmt, closefd=False)
    except (sf.LibsndfileError, RuntimeError, OSError) as err:
        raise AudioError(f"cannot write {target}: {_reason(err)}") from None
    copy_tags(reader, writer)
    return writer

# --- end of the codec switch


@contextlib.contextmanager
def _job_errors(source: Path, target: Path) -> Iterator[None]:
    """A pipeline's failures as AudioError naming the user's path."""
    try:
        yield
    except MemoryError:
        raise AudioError(f"not enough memory for {source}") from None
    except Cancelled:
        raise Cancelled(str(source)) from None
    except _WriteFailed as err:
        raise AudioError(f"cannot write {target}: {_reason(err.cause)}") from None
    except _ReadFailed as err:
        raise AudioError(f"cannot read {source}: {_read_reason(source, err.cause)}") from None
    except (RuntimeError, ValueError) as err:
        raise AudioError(f"cannot process {source}: {err}") from None


# --- levels: normalisation, dither, clipping ------------------------------------------

class _Meter:
    """Where the measuring pass "writes" its chunks: into a Normalizer."""

    def __init__(self, normalizer: Normalizer) -> None:
        self.normalizer = normalizer

    def write(self, chunk: np.ndarray) -> None:
        self.normalizer.update(chunk)


def _normalisation_gain(source: Path, target: Path, chain: Chain, plan: FilePlan, options: Options,
                        buffers: list[np.ndarray], cancel: threading.Event,
                        warn: Callable[[Warning], None] | None) -> float:
    """The first pass: the chain's output (tail included) measured chunk by
    chunk and discarded; returns the gain (dB) that meets the target, 0 for
    silence. Warns when there is nothing to measure or the gain clips."""
    normalizer = Normalizer(plan.sample_rate, plan.channels, lufs=options.normalize_lufs,
                            peak_dbfs=options.normalize_peak_db)
    stream = _stream(source, chain, plan, options)
    with _open(source) as reader:
        job = _Pipeline(reader, _Meter(normalizer), stream, buffers, plan.tail_frames, cancel, None)
        try:
            with _job_errors(source, target):
                job.run()
        finally:
            job.stop_threads()
    if options.normalize_lufs is not None:
        target_text = f"{options.normalize_lufs:g} LUFS"
        measured = normalizer.loudness.integrated() if normalizer.loudness is not None else -math.inf
        nothing = "silent after the chain, or shorter than 0.4 s: its loudness is -inf"
    else:
        target_text = f"{options.normalize_peak_db:g} dBFS peak"
        measured = normalizer.peak.dbfs()
        nothing = "silent after the chain"
    if not math.isfinite(measured):
        _warn(warn, LevelWarning(f"{target}: {nothing}; written without normalisation to {target_text}"))
        return 0.0
    gain_db = float(normalizer.gain_db())
    # The output's largest sample: the measured peak times the gain as the second pass multiplies (float32).
    peak = float(np.float32(normalizer.peak.peak) * _linear(gain_db))
    if peak > 1.0:
        _warn(warn, LevelWarning(f"{target}: normalising to {target_text} (gain {gain_db:+.2f} dB) puts the "
                                 f"sample peak at {20.0 * math.log10(peak):+.2f} dBFS, above full scale: it clips"))
    return gain_db


def _linear(gain_db: float) -> np.float32:
    return np.float32(10.0 ** (gain_db / 20.0))  # as ondra.levels.apply_gain scales


def _dither_bits(plan: FilePlan, options: Options) -> int | None:
    """The output's bit depth when it is dithered: an integer format of 16
    bits or fewer, from a source with more bits (float and coded sources
    count as more), unless options.dither is off."""
    bits = integer_bits(plan.subtype)
    if not options.dither or bits is None or bits > 16:
        return None
    source_bits = integer_bits(plan.source_subtype)
    return bits if source_bits is None or source_bits > bits else None


class _OutputLevels:
    """What each processed chunk goes through before it is written, in
    place, in order on one thread: the normalisation gain (float32 multiply),
    TPDF dither (its generator seeded from the output's name, so a rerun
    writes the same file), and counting the samples an integer output clips."""

    def __init__(self, plan: FilePlan, gain_db: float, dither_bits: int | None, name: str) -> None:
        self.gain_db = gain_db
        self.dither_bits = dither_bits
        self.rng = dither_rng(name) if dither_bits is not None else None
        bits = integer_bits(plan.subtype)
        self.clips = ClipCounter(bits) if bits is not None else None

    def apply(self, chunk: np.ndarray) -> None:
        if self.gain_db:
            chunk[...] = apply_gain(chunk, self.gain_db)
        if self.rng is not None and self.dither_bits is not None:
            chunk[...] = tpdf_dither(chunk, self.dither_bits, self.rng)
        if self.clips is not None:
            self.clips.update(chunk)


def _copy_channel_mask(source: Path, written: Path, target: Path) -> None:
    """Gives the written WAV file the source's channel mask (which speaker
    each channel feeds, e.g. 5.1), which libsndfile neither reads nor keeps."""
    mask = read_channel_mask(source)
    if mask is not None:
        try:
            write_channel_mask(written, mask)
        except OSError as err:
            raise AudioError(f"cannot write {target}: {_reason(err)}") from None


# --- the pipeline -----------------------------------------------------------------

class _ReadFailed(Exception):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(str(cause))
        self.cause = cause


class _WriteFailed(_ReadFailed):
    pass


class _Stopped(Exception):
    """Another stage failed or the job was cancelled: a thread winds down."""


_Chunk = tuple[np.ndarray, int]  # (buffer, frames in use)


class _Pipeline:
    """Reader thread -> calling thread (processing) -> writer thread, passing
    a fixed set of buffers around: free -> filled -> processed -> free."""

    def __init__(self, reader: sf.SoundFile | FastReader, writer: Any, stream: _native.Stream,
                 buffers: list[np.ndarray],
                 tail_frames: int, cancel: threading.Event, on_frames: Callable[[int], None] | None,
                 finish: Callable[[np.ndarray], None] | None = None) -> None:
        self.reader, self.writer, self.stream = reader, writer, stream
        # Applied to each processed chunk, in place, on the writer thread just
        # before the chunk is written (in order, so a dither generator runs as
        # on one thread), off the processing thread's path; what it raises
        # reaches the calling thread as it is.
        self.finish = finish
        self.finish_error: BaseException | None = None
        self.tail_left = tail_frames
        self.cancel = cancel
        self.on_frames = on_frames
        self.stop = threading.Event()
        self.free: queue.Queue[np.ndarray] = queue.Queue()
        for buffer in buffers:
            self.free.put(buffer)
        self.filled: queue.Queue[_Chunk | BaseException | None] = queue.Queue()
        self.processed: queue.Queue[_Chunk | None] = queue.Queue()
        self.written: queue.Queue[int] = queue.Queue()
        self.write_error: BaseException | None = None
        self.read_error: BaseException | None = None  # after some frames: the data ends early
        self.frames_read = 0
        self.threads = [threading.Thread(target=self._read, name="ondra-read", daemon=True),
                        threading.Thread(target=self._write, name="ondra-write", daemon=True)]

    def run(self) -> None:
        for thread in self.threads:
            thread.start()
        while True:
            self._check()
            item = self._get(self.filled, calling_thread=True)
            if item is None:
                break
            if isinstance(item, BaseException):
                raise _ReadFailed(item)
            buffer, frames = item
            view = buffer[:frames]
            self.stream.process(view, out=view)
            self.processed.put(item)
            self._report()
        self.processed.put(None)
        writer = self.threads[1]
        while writer.is_alive():
            self._check()
            writer.join(POLL_SECONDS)
        self._check()
        self._report()

    def stop_threads(self) -> None:
        self.stop.set()
        for thread in self.threads:
            if thread.ident is not None:
                thread.join()

    def _check(self) -> None:
        if self.cancel.is_set():
            self.stop.set()
            raise Cancelled()
        if self.finish_error is not None:
            raise self.finish_error
        if self.write_error is not None:
            raise _WriteFailed(self.write_error)

    def _get(self, source: queue.Queue[_T], *, calling_thread: bool = False) -> _T:
        """The next item; the calling thread also looks for a cancel or a
        write error while it waits, the stage threads for the stop flag."""
        while True:
            try:
                return source.get(timeout=POLL_SECONDS)
            except queue.Empty:
                if calling_thread:
                    self._check()
                elif self.stop.is_set():
                    raise _Stopped() from None

    def _report(self) -> None:
        frames = 0
        while True:
            try:
                frames += self.written.get_nowait()
            except queue.Empty:
                break
        if frames and self.on_frames is not None:
            self.on_frames(frames)

    def _read(self) -> None:
        try:
            at_end = False
            while not at_end:
                buffer = self._get(self.free)
                frames = 0
                if self.read_error is None:
                    try:
                        frames = len(self.reader.read(out=buffer))
                    except (sf.LibsndfileError, RuntimeError, OSError) as err:
                        if self.frames_read == 0:
                            raise
                        self.read_error = err
                    self.frames_read += frames
                if frames < len(buffer):
                    # The input has ended: silence for the tail follows in the same chunk.
                    extra = min(len(buffer) - frames, self.tail_left)
                    buffer[frames : frames + extra] = 0.0
                    self.tail_left -= extra
                    frames += extra
                    at_end = frames < len(buffer) or self.tail_left == 0
                if frames:
                    self.filled.put((buffer, frames))
            self.filled.put(None)
        except _Stopped:
            pass
        except BaseException as err:  # handed to the calling thread
            self.filled.put(err)

    def _write(self) -> None:
        try:
            while True:
                item = self._get(self.processed)
                if item is None:
                    return
                buffer, frames = item
                if self.finish is not None:
                    try:
                        self.finish(buffer[:frames])
                    except BaseException as err:
                        self.finish_error = err
                        self.stop.set()
                        return
                self.writer.write(buffer[:frames])
                self.written.put(frames)
                self.free.put(buffer)
        except _Stopped:
            pass
        except BaseException as err:
            self.write_error = system_error(err)
            self.stop.set()


# --- helpers -----------------------------------------------------------------------


def _chunk_frames(block_size: int, plan: FilePlan, chain: Chain) -> int:
    """Frames per chunk: whole blocks of about CHUNK_BYTES. A block larger than
    that is one chunk only where the chain needs whole blocks (dynamic_eq sets
    its gain from a whole block's level); other effects run the same on any
    chunking, so their memory stays bounded."""
    block = block_size or DEFAULT_BLOCK_SIZE
    per_chunk = max(1, CHUNK_BYTES // (4 * plan.channels))
    if block <= per_chunk:
        return per_chunk // block * block
    if any(effect.type_name == "dynamic_eq" for effect in chain):
        return max(1, min(block, plan.total_frames))
    return per_chunk


# libsndfile's header log, where a header promises more data than the file holds:
#   "data : 288000 (should be 143978)", "*** Chunk size 288008 > file length 144027",
#   "*** Frame count read from 'COMM' chunk (48000) not equal to frame count".
_SHOULD_BE = re.compile(r"^\s*(?:data|SSND)\s*:\s*(\d+)\s*\(should be (\d+)\)", re.MULTILINE | re.IGNORECASE)
_CHUNK_PAST_END = re.compile(r"Chunk size (\d+) > file length")
_FRAME_COUNT = re.compile(r"Frame count read from '\w+' chunk \((\d+)\) not equal")
# Sizes that streaming writers put in a header they cannot go back to.
_PLACEHOLDERS = frozenset({0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF})
_STREAMING_SIZE = 0x7FFFF000  # bytes: from here on a size is a placeholder (SoX's is this one)
_COMPLETE_DATA = re.compile(r"^\s*(?:data|SSND)\s*:\s*\d+\s*$", re.MULTILINE | re.IGNORECASE)


def _header_claims_more(log: str, frames: int) -> bool:
    """Whether libsndfile's log of opening a file shows audio data cut short.
    A size a streaming writer leaves (SoX writes 2**31 - 4096 bytes to a
    pipe) means a stream of unknown length, and whatever follows complete
    data (junk, a damaged chunk) is ignored: neither is a short file."""
    for match in _SHOULD_BE.finditer(log):
        said, actual = int(match[1]), int(match[2])
        if said > actual and said not in _PLACEHOLDERS and said < _STREAMING_SIZE:
            return True
    complete = _COMPLETE_DATA.search(log)
    if any(int(m[1]) not in _PLACEHOLDERS and not (complete and m.start() > complete.start())
           for m in _CHUNK_PAST_END.finditer(log)):
        return True
    return any(int(m[1]) > frames for m in _FRAME_COUNT.finditer(log))


# What libsndfile says of MPEG data its decoder cannot make sense of.
_MP3_DAMAGE = ("Unspecified internal error", "File does not exist or is not a regular file")


def _read_reason(source: Path, err: BaseException) -> str:
    """Why `source` cannot be read, in words that fit: an existing MP3 that
    the decoder gives up on is damaged, whatever libsndfile's message."""
    text = _reason(err)
    if source.suffix.lower() == ".mp3" and source.is_file() and any(m in text for m in _MP3_DAMAGE):
        return "MP3 data damaged (the decoder found no frames it could read)"
    return text


def _reason(err: BaseException) -> str:
    text = getattr(err, "error_string", None) or getattr(err, "strerror", None) or str(err)
    return str(text).removeprefix("Error : ").strip()
