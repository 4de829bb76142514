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
import io
import math
import os
import queue
import re
import shutil
import tempfile
import threading
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import soundfile as sf

from ondra import _native
from ondra.audiofile import (MP3_SAMPLE_RATES, AudioError, OutputError, OutputExists, OutputFile,
                            WrittenByAnotherRun, written_by,
                            check_output_format, check_output_name, copy_tags, format_of, output_subtype,
                            read_channel_mask, read_reason, remove_stale_temporaries, same_audio, system_error,
                            write_channel_mask)
from ondra.audiofile import reason_of as _reason
from ondra.chain import Chain, ChainLike, as_chain
from ondra.edits import FrameRange, SilenceFinder
from ondra.effect import ClampWarning
from ondra.encoding import DEFAULT_SETTINGS, CodecSettings, codec_true_peak_margin
from ondra.fastio import FastReader, open_source, open_writer
from ondra.id3 import fix_text_encoding
from ondra._native import LevelMeter
from ondra.levels import LoudnessMeter, Normalizer, OutputLevels, integer_bits
from ondra.options import DEFAULT_BLOCK_SIZE, Options
from ondra.stages import (UNKNOWN_FRAMES, ChainStage, Gain, Kept, Piece, Stage, StagePlan, Stages, build_stages,
                          plan_stages)
from ondra.stream import RingOut

CHUNK_BYTES = 1 << 19  # one chunk in memory: 512 KiB, 65536 frames of stereo
# Chunks in flight: one being read, one processed, one written, and spares so
# that a stage the scheduler delays does not stall the other two.
CHUNKS = 8
POLL_SECONDS = 0.05  # how often a waiting thread looks at the cancel flag
# Loudness normalisation under a true-peak ceiling: the passes with the
# limiter in place that may correct the gain, how close to the target (LU) is
# close enough (half the 0.1 LU a delivery allows, for the meters' own
# differences), and how much gain beyond the unlimited signal's the
# corrections may add (dB) before the job says the target is out of reach.
TRUE_PEAK_PASSES = 5
FIRST_SLOPE = 0.5
LOUDNESS_TOLERANCE_LU = 0.05
MAX_EXTRA_GAIN_DB = 10.0
LIMITER_IDLE_DB = 1.0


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
    sample_rate: int  # Hz, of the source (and the chain)
    channels: int  # of the source
    subtype: str  # of the output
    tail_frames: int
    source_subtype: str = ""  # as libsndfile names it: PCM_16, FLOAT, VORBIS ...
    stages: StagePlan | None = None  # the edits around the chain (ondra.stages)
    settings: CodecSettings = DEFAULT_SETTINGS  # the encoder's (bitrate, quality, compression level)
    # The true-peak limiter's ceiling, dBTP: --true-peak less the margin a lossy
    # coder's peaks need (ondra.encoding.codec_true_peak_margin); None: no limiter.
    ceiling_db: float | None = None

    @property
    def total_frames(self) -> int:
        """Frames of the output (before trim-silence, which a first pass decides)."""
        return self.stages.frames() if self.stages is not None else self.frames + self.tail_frames

    @property
    def chain_frames(self) -> int:
        """Frames the chain runs on at most (the source, pads and tail)."""
        return self.stages.chain_frames(self.frames) if self.stages is not None else self.frames + self.tail_frames

    @property
    def out_rate(self) -> int:
        return self.stages.sample_rate if self.stages is not None else self.sample_rate

    @property
    def out_channels(self) -> int:
        return self.stages.channels if self.stages is not None else self.channels


def plan_file(source: Path, target: Path, options: Options) -> FilePlan:
    """Checks a job without reading audio: the source's header, the stages'
    options against it, the output's format against the output's sample rate
    and channel count, and (without overwrite) that the target does not exist.
    Raises AudioError naming the source, or OutputError naming the target."""
    try:
        info = sf.info(str(source))
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError) as err:
        raise AudioError(f"cannot read {source}: {read_reason(source, err)}") from None
    try:
        stages = plan_stages(options, info.samplerate, info.channels, info.frames)
    except (TypeError, ValueError) as err:
        raise AudioError(f"{source}: {err}") from None
    subtype = output_subtype(target, options.subtype, info.subtype)
    try:
        settings = check_output_format(target, subtype, stages.sample_rate, stages.channels, options.encoding)
    except OutputError as err:
        if format_of(target) == "MP3" and stages.sample_rate not in MP3_SAMPLE_RATES:
            # The nearest MP3 rate at or above the output's, else the highest.
            nearest = min(MP3_SAMPLE_RATES, key=lambda r: (r < stages.sample_rate, abs(r - stages.sample_rate)))
            raise OutputError(f"{err}; or resample it with --rate {nearest}") from None
        raise
    check_output_name(target, subtype, stages.frames(), stages.channels)
    if not options.overwrite and options.batch is None and os.path.lexists(target):
        if not target.exists():
            raise OutputExists(f"output {target} is a symbolic link to a missing file (pass --overwrite to "
                               "replace the link)")
        raise OutputExists(f"output {target} exists (pass --overwrite to replace it)")
    ceiling = None if options.true_peak_db is None else \
        options.true_peak_db - codec_true_peak_margin(format_of(target), subtype, options.encoding)
    return FilePlan(info.frames, info.samplerate, info.channels, subtype, stages.tail_frames, info.subtype, stages,
                    settings, ceiling)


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
    kept = _kept_frames(source, target, plan, buffers[0], cancel)
    passes = _Passes(source, effects, plan, options, kept, frames)
    gain_db, limit = _normalisation_gain(target, passes, plan, options, buffers, cancel, warn) \
        if options.normalizes else (0.0, plan.ceiling_db is not None)
    # Under a true-peak ceiling the gain is a stage before the limiter; else it is applied as the chunk is written.
    levels = _OutputLevels(plan, 0.0 if limit else gain_db, _dither_bits(plan, options), target.name)
    stream, stages = passes.make(gain_db if limit else None)
    reader = _open(source)
    remove_stale_temporaries(target, options.batch)
    with reader, OutputFile(target, overwrite=options.overwrite, batch=options.batch) as out:
        if _header_claims_more(reader.extra_info, reader.frames):
            _warn(warn, ShortFileWarning(f"{source} holds less audio than its header says (cut short?); processing "
                                         f"the {reader.frames} frames it holds"))
        # A ring-out's length is known as it rings: the header is planned for its longest.
        writer = _open_writer(out.fd, target, _with_tail(plan, passes.ring_limit), reader)
        job = _Pipeline(reader, writer, stream, buffers, plan.tail_frames, cancel, on_frames, levels.apply, stages)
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
        elif job.frames_read < job.frames_wanted(reader.frames) and not cancel.is_set():
            # The file shrank while it was read (truncated, replaced).
            _warn(warn, ShortFileWarning(f"{source} ended after {job.frames_read} of the {reader.frames} frames "
                                         "its header promised (cut short while it was read?); the output holds "
                                         "those frames"))
        if cancel.is_set():
            raise Cancelled(str(source))
        if levels.clips is not None and levels.clips.clipped:
            _warn(warn, LevelWarning(f"{target}: {levels.clips.clipped} samples clipped at the full scale of "
                                     f"{plan.subtype} (peak {levels.clips.peak.dbfs():+.2f} dBFS)"))
        if format_of(target) == "MP3":
            try:
                fix_text_encoding(out.fd)  # the tags' text as the encoder's frames should mark it
            except OSError as err:
                raise AudioError(f"cannot write {target}: {_reason(err)}") from None
        if format_of(target) == "WAV" and plan.out_channels == plan.channels:
            # (A new layout keeps the mask libsndfile gives its channel count.)
            _copy_channel_mask(source, out.path, target)
            out.relock()
        try:
            out.commit()
        except OutputExists:
            if options.batch is not None and same_audio(out.path, target):
                if out.marked and written_by(target) != options.batch:
                    raise WrittenByAnotherRun(f"output {target} was put in place by another run while this one "
                                              "wrote it") from None
                return  # an earlier attempt of this very job put it in place
            raise
        except OSError as err:
            raise AudioError(f"cannot write {target}: {_reason(err)}") from None


def _warn(warn: Callable[[Warning], None] | None, warning: Warning) -> None:
    if warn is None:
        warnings.warn(warning, stacklevel=3)  # shown at process_file's caller
    else:
        warn(warning)


class _Passes:
    """Makes the stream and stages of each pass over a file (a measuring pass,
    then the writing pass): the chain alone, in place on the reader's chunks,
    where nothing else is asked and the chain has no look-ahead."""

    def __init__(self, source: Path, chain: Chain, plan: FilePlan, options: Options, kept: Kept,
                 frames: int) -> None:
        self.source, self.chain, self.plan, self.options, self.kept = source, chain, plan, options, kept
        self.frames = frames  # per chunk
        # dynamic_eq sets its gain per block: it is given the reader's chunks of whole blocks.
        self.whole = frames if any(effect.type_name == "dynamic_eq" for effect in chain) else None
        self.ring_limit = 0  # the longest ring-out of the last pass made (--tail auto), frames

    def make(self, gain_db: float | None = None) -> tuple[_native.Stream, Stages | None]:
        """The stream and stages of a pass; with a gain (dB) the level stages
        follow them: the gain, then the true-peak limiter."""
        plan, options = self.plan, self.options
        stream = _stream(self.source, self.chain, plan, options)
        stages = plan.stages
        # --tail auto: the chain's ring-out follows the input (and its look-ahead's silence).
        ring = RingOut(stream, self.chain) if options.rings_out else None
        self.ring_limit = 0 if ring is None else ring.limit
        levels = self.levels(gain_db) if gain_db is not None and plan.ceiling_db is not None else []
        if stages is None or (stream.latency == 0 and not stages.edits and not levels and ring is None):
            return stream, None
        try:
            return stream, build_stages(stages, stream, self.kept, plan.channels, self.whole, self.frames, levels,
                                        None if ring is None else ring.next)
        except (TypeError, ValueError) as err:
            raise AudioError(f"{self.source}: {err}") from None

    def levels(self, gain_db: float) -> list[Stage]:
        """The level stages under a true-peak ceiling: the gain, then the limiter."""
        limiter = Chain([{"type": "true_peak_limiter", "ceiling_db": self.plan.ceiling_db}])
        stages: list[Stage] = [Gain(gain_db)] if gain_db else []
        stages.append(ChainStage(_stream(self.source, limiter, self.plan, self.options, self.plan.out_rate), 0, None,
                                 self.frames))
        return stages

    def measure(self, target: Path, update: Callable[[np.ndarray], None], buffers: list[np.ndarray],
                cancel: threading.Event, gain_db: float | None = None) -> None:
        """A pass whose output goes to `update` instead of a file: the level
        stages' (gain_db, then the limiter) where gain_db is given, else what
        comes before them."""
        stream, stages = self.make(gain_db)
        with _open(self.source) as reader:
            job = _Pipeline(reader, _Meter(update), stream, buffers, self.plan.tail_frames, cancel, None, None,
                            stages)
            try:
                with _job_errors(self.source, target):
                    job.run()
            finally:
                job.stop_threads()


def _kept_frames(source: Path, target: Path, plan: FilePlan, buffer: np.ndarray,
                 cancel: threading.Event) -> Kept:
    """The source frames the trims keep: --trim's range, narrowed by a first
    pass that reads (only decodes) it to find where --trim-silence cuts."""
    stages = plan.stages
    if stages is None:
        return 0, plan.frames
    if stages.trim_silence_db is None:
        return stages.kept
    finder = SilenceFinder(plan.sample_rate, stages.trim_silence_db)
    trimmed = FrameRange(*stages.kept)
    with _open(source) as reader, _job_errors(source, target):
        while not trimmed.done:
            if cancel.is_set():
                raise Cancelled()
            try:
                count = len(reader.read(out=buffer))
            except (sf.LibsndfileError, RuntimeError, OSError) as err:
                raise _ReadFailed(err) from None
            if count == 0:
                break
            finder.update(trimmed.take(buffer[:count]))
    found = finder.range()
    return stages.kept[0] + found.start, stages.kept[0] + (found.end or 0)


def _with_tail(plan: FilePlan, tail_frames: int) -> FilePlan:
    """`plan` with `tail_frames` more frames of tail (the writer's size estimate)."""
    if not tail_frames:
        return plan
    stages = plan.stages
    return replace(plan, tail_frames=plan.tail_frames + tail_frames,
                   stages=None if stages is None else replace(stages, tail_frames=stages.tail_frames + tail_frames))


def _stream(source: Path, chain: Chain, plan: FilePlan, options: Options,
            sample_rate: int | None = None) -> _native.Stream:
    rate = sample_rate or plan.sample_rate
    try:
        return _native.Stream(chain.native_specs(), rate, plan.out_channels, options.block_size, options.workers)
    except MemoryError:
        raise AudioError(str(chain.memory_error(rate, plan.out_channels, options.block_size, options.workers,
                                                where=f" on {source}"))) from None
    except (RuntimeError, ValueError, TypeError) as err:
        raise AudioError(f"cannot process {source}: {err}") from None


# --- the codec switch: PCM and float WAV/RF64/W64/AIFF through the native codec
# (ondra.fastio), everything else through libsndfile; ONDRA_CODEC=libsndfile
# forces libsndfile for all. Both give the same samples and bytes.

def _open(source: Path) -> sf.SoundFile | FastReader:
    return open_source(source)


def _open_writer(fd: int, target: Path, plan: FilePlan, reader: sf.SoundFile | FastReader) -> Any:
    """The writer of the output file open at `fd`, with `reader`'s tags."""
    fmt = format_of(target)
    fast = open_writer(fd, fmt, plan.subtype, plan.out_rate, plan.out_channels, plan.total_frames, reader,
                       plan.settings)
    if fast is not None:
        return fast
    try:
        writer = sf.SoundFile(fd, "w", plan.out_rate, plan.out_channels, plan.subtype, format=fmt, closefd=False,
                              **plan.settings.soundfile_arguments())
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
        raise AudioError(f"cannot read {source}: {read_reason(source, err.cause)}") from None
    except (RuntimeError, ValueError) as err:
        raise AudioError(f"cannot process {source}: {err}") from None


# --- levels: normalisation, dither, clipping ------------------------------------------

class _Meter:
    """Where a measuring pass "writes" its chunks: into a meter's update."""

    def __init__(self, update: Callable[[np.ndarray], None]) -> None:
        self.write = update


class _LevelInput:
    """The output of the stages before the levels (what the level stages
    take), kept by the first pass in an unnamed temporary float32 file in
    TMPDIR (frames x channels x 4 bytes: 230 MB for 10 minutes of 48 kHz
    stereo; the system removes it when it is closed or the process ends,
    whatever the path), so that the passes that correct the gain under a
    true-peak ceiling run only the gain and the limiter over it instead of
    decoding and the whole chain again. They measure the same samples, so
    the gain found is the same. Where the file cannot be made or written (a
    full disk), those passes run the whole pipeline as before; so do files
    of unknown length or larger than half the free room in TMPDIR."""

    def __init__(self, plan: FilePlan) -> None:
        self.channels = plan.out_channels
        self.buffers: list[np.ndarray] = []  # the passes' chunks, made by the first
        self.file: io.BufferedRandom | None = None
        # Only a file of known length that takes at most half the free room (ring-outs may add a little).
        size = plan.total_frames * self.channels * 4
        with contextlib.suppress(OSError):
            if plan.frames < UNKNOWN_FRAMES and size <= shutil.disk_usage(tempfile.gettempdir()).free // 2:
                self.file = tempfile.TemporaryFile("w+b", prefix="ondra-levels-")

    def __enter__(self) -> _LevelInput:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.file is not None:
            with contextlib.suppress(OSError):
                self.file.close()
            self.file = None

    def write(self, chunk: np.ndarray) -> None:
        if self.file is None:
            return
        try:
            self.file.write(np.ascontiguousarray(chunk, np.float32).data)
        except OSError:
            self.close()

    def measure(self, target: Path, passes: _Passes, gain_db: float, update: Callable[[np.ndarray], None],
                cancel: threading.Event) -> None:
        """A pass of the level stages at `gain_db` over the kept output into
        `update`, on the threads of a file job (reading, levels, metering)."""
        assert self.file is not None
        if not self.buffers:
            self.buffers = [np.empty((passes.frames, self.channels), np.float32) for _ in range(CHUNKS)]
        self.file.seek(0)
        levels = passes.levels(gain_db)
        limiter = levels[-1]
        assert isinstance(limiter, ChainStage)
        job = _Pipeline(self, _Meter(update), limiter.stream, self.buffers, 0, cancel, None, None, Stages(levels))
        try:
            with _job_errors(passes.source, target):
                job.run()
        finally:
            job.stop_threads()

    def read(self, out: np.ndarray) -> np.ndarray:
        """The next frames of the kept output into `out` (as a reader's read)."""
        assert self.file is not None
        return out[:(self.file.readinto(out.data.cast("B")) or 0) // (4 * self.channels)]


def _normalisation_gain(target: Path, passes: _Passes, plan: FilePlan, options: Options,
                        buffers: list[np.ndarray], cancel: threading.Event,
                        warn: Callable[[Warning], None] | None) -> tuple[float, bool]:
    """The first pass: the output of the stages before the levels (tail
    included) measured chunk by chunk and discarded; returns the gain (dB)
    that meets the target (0 for silence) and whether the true-peak limiter
    must run. Warns when there is nothing to measure or the gain clips. With
    a true-peak ceiling, further passes correct the gain for what the
    limiter takes away (_true_peak_gain).

    The limiter is left out where the measured true peak after the gain
    stays LIMITER_IDLE_DB under the ceiling: there it would give its input
    back unchanged (it aims 0.3 dB under the ceiling, and its detectors read
    at most a few tenths of a dB above the meter's), so the output is the
    same, at the cost of the plain gain."""
    ceiling = plan.ceiling_db
    limit = ceiling is not None
    normalizer = Normalizer(plan.out_rate, plan.out_channels, lufs=options.normalize_lufs,
                            peak_dbfs=options.normalize_peak_db)
    peak_meter = LevelMeter(plan.out_rate, plan.out_channels, loudness=False)

    # Under a ceiling the limiter may take loudness away: the output is kept for the passes correcting the gain.
    with _LevelInput(plan) if limit and options.normalize_lufs is not None else \
            contextlib.nullcontext() as kept:

        def update(chunk: np.ndarray) -> None:
            normalizer.update(chunk)
            peak_meter.update(chunk)
            if kept is not None:
                kept.write(chunk)

        passes.measure(target, update, buffers, cancel)
        return _level_gain(target, passes, plan, options, normalizer, peak_meter, kept, buffers, cancel, warn)


def _level_gain(target: Path, passes: _Passes, plan: FilePlan, options: Options, normalizer: Normalizer,
                peak_meter: LevelMeter, kept: _LevelInput | None, buffers: list[np.ndarray],
                cancel: threading.Event, warn: Callable[[Warning], None] | None) -> tuple[float, bool]:
    """_normalisation_gain from the first pass's measurements."""
    ceiling = plan.ceiling_db
    limit = ceiling is not None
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
        return 0.0, limit
    gain_db = float(normalizer.gain_db())
    true_peak = float(peak_meter.readings()["true_peak_dbtp"]) + gain_db
    if ceiling is not None:
        if true_peak <= ceiling - LIMITER_IDLE_DB:
            return gain_db, False
        if options.normalize_lufs is None or true_peak <= ceiling:
            return gain_db, True  # the loudness stays: the limiter has nothing (or next to nothing) to do
        return _true_peak_gain(target, passes, options.normalize_lufs, ceiling, gain_db, buffers,
                               cancel, warn, kept), True
    # The output's largest sample: the measured peak times the gain as the second pass multiplies (float32).
    peak = float(np.float32(normalizer.peak.peak) * _linear(gain_db))
    if peak > 1.0:
        _warn(warn, LevelWarning(f"{target}: normalising to {target_text} (gain {gain_db:+.2f} dB) puts the "
                                 f"sample peak at {20.0 * math.log10(peak):+.2f} dBFS, above full scale: it clips "
                                 f"(true peak {true_peak:+.2f} dBTP; --true-peak limits it)"))
    return gain_db, False


def _true_peak_gain(target: Path, passes: _Passes, lufs: float, ceiling_db: float, gain_db: float,
                    buffers: list[np.ndarray], cancel: threading.Event,
                    warn: Callable[[Warning], None] | None, kept: _LevelInput | None = None) -> float:
    """The gain before the true-peak limiter that brings the limited output
    to `lufs`: measured with the limiter in place, then corrected (secant
    steps on the measured loudness against the gain) until within
    LOUDNESS_TOLERANCE_LU, in at most TRUE_PEAK_PASSES passes and with at most
    MAX_EXTRA_GAIN_DB more gain than the unlimited signal needs. Warns with
    the loudness reached when that is not enough."""
    points: list[tuple[float, float]] = []  # (gain dB, loudness LUFS) measured
    first = gain_db
    for _ in range(TRUE_PEAK_PASSES):
        meter = LoudnessMeter(passes.plan.out_rate, passes.plan.out_channels)
        if kept is not None and kept.file is not None:
            kept.measure(target, passes, gain_db, meter.update, cancel)
        else:
            passes.measure(target, meter.update, buffers, cancel, gain_db)
        loudness = meter.integrated()
        points.append((gain_db, loudness))
        if not math.isfinite(loudness) or abs(loudness - lufs) <= LOUDNESS_TOLERANCE_LU:
            return gain_db
        # LU per dB of gain: 1 where the limiter does nothing, less the more it works; before
        # two points are measured, FIRST_SLOPE (a limiter that works takes about half of more gain).
        slope = FIRST_SLOPE
        if len(points) > 1:
            (g0, l0), (g1, l1) = points[-2:]
            slope = min(max((l1 - l0) / (g1 - g0), 0.05), 1.0) if g1 != g0 else FIRST_SLOPE
        step = gain_db + (lufs - loudness) / slope
        step = min(step, first + MAX_EXTRA_GAIN_DB)
        if step == gain_db:
            break
        gain_db = step
    best_gain, best = min(points, key=lambda point: abs(point[1] - lufs))
    _warn(warn, LevelWarning(f"{target}: reaches {best:.2f} LUFS, not {lufs:g}: under the true-peak ceiling of "
                             f"{ceiling_db:g} dBTP that would take more than {MAX_EXTRA_GAIN_DB:g} dB of limiting"
                             if best < lufs else
                             f"{target}: reaches {best:.2f} LUFS, not {lufs:g}, after {len(points)} passes"))
    return best_gain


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
    writes the same file), and counting the samples an integer output clips
    (ondra.levels.OutputLevels: one native pass)."""

    def __init__(self, plan: FilePlan, gain_db: float, dither_bits: int | None, name: str) -> None:
        self.gain_db = gain_db
        self.dither_bits = dither_bits
        self.levels = OutputLevels(gain_db=gain_db, dither_bits=dither_bits, name=name,
                                   clip_bits=integer_bits(plan.subtype))
        self.clips = self.levels.clips

    def apply(self, chunk: np.ndarray) -> None:
        self.levels.apply(chunk)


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
# What the writer is given: frames to write, and the reader's buffer to free once they are written (or None).
_Written = tuple[Piece, np.ndarray | None]
_NOTHING: Piece = np.zeros((0, 1), np.float32)


class _Pipeline:
    """Reader thread -> calling thread (processing) -> writer thread, passing
    a fixed set of buffers around: free -> filled -> processed -> free.

    Without stages the chain runs in place on the reader's buffers (the
    tail's silence appended by the reader). With stages (ondra.stages) each
    buffer goes through them and the chunks they yield, which may view the
    buffer, are written before it is freed; the writer's queue is bounded, so
    only a few chunks are ever in flight."""

    def __init__(self, reader: sf.SoundFile | FastReader, writer: Any, stream: _native.Stream,
                 buffers: list[np.ndarray],
                 tail_frames: int, cancel: threading.Event, on_frames: Callable[[int], None] | None,
                 finish: Callable[[np.ndarray], None] | None = None, stages: Stages | None = None) -> None:
        self.reader, self.writer, self.stream, self.stages = reader, writer, stream, stages
        # Applied to each processed chunk, in place, on the writer thread just
        # before the chunk is written (in order, so a dither generator runs as
        # on one thread), off the processing thread's path; what it raises
        # reaches the calling thread as it is.
        self.finish = finish
        self.finish_error: BaseException | None = None
        self.tail_left = tail_frames if stages is None else 0
        # Where the stages use no more of the source (the end of a trim), reading stops.
        self.read_limit = stages.source_end if stages is not None else None
        self.cancel = cancel
        self.on_frames = on_frames
        self.stop = threading.Event()
        self.free: queue.Queue[np.ndarray] = queue.Queue()
        for buffer in buffers:
            self.free.put(buffer)
        self.filled: queue.Queue[_Chunk | BaseException | None] = queue.Queue()
        self.processed: queue.Queue[_Written | None] = queue.Queue(maxsize=2 * len(buffers))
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
            if self.stages is None:
                self.stream.process(view, out=view)
                self._put((view, buffer))
            else:
                for piece in self.stages.process(view):
                    self._put((piece, None))
                self._put((_NOTHING, buffer))
            self._report()
        if self.stages is not None:
            for piece in self.stages.flush():
                self._put((piece, None))
                self._report()
        self._put(None)
        writer = self.threads[1]
        while writer.is_alive():
            self._check()
            writer.join(POLL_SECONDS)
        self._check()
        self._report()

    def frames_wanted(self, header_frames: int) -> int:
        """The source frames the job reads when the file holds what its
        header says: all of them, or up to a trim's end."""
        return header_frames if self.read_limit is None else min(header_frames, self.read_limit)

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

    def _put(self, item: _Written | None) -> None:
        while True:
            try:
                self.processed.put(item, timeout=POLL_SECONDS)
                return
            except queue.Full:
                self._check()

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
                room = buffer if self.read_limit is None else buffer[:max(0, self.read_limit - self.frames_read)]
                if self.read_error is None and len(room):
                    try:
                        frames = len(self.reader.read(out=room))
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
                data, buffer = item
                if len(data):
                    if self.finish is not None:
                        try:
                            self.finish(data)
                        except BaseException as err:
                            self.finish_error = err
                            self.stop.set()
                            return
                    self.writer.write(data)
                    self.written.put(len(data))
                if buffer is not None:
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
        return max(1, min(block, plan.chain_frames))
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

