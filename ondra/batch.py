"""Batches: many files through one effect chain, one task per file, on any
``concurrent.futures.Executor`` (a local thread pool, or a Dask cluster's
executor), with a summary of what was done, skipped and failed.

Each task is a plain module-level function taking picklable data (the
paths, the Chain and the Options), so a Dask worker can run it, and streams
its file through ondra.job.process_file (the same job as a single file:
outputs are bit-identical, memory is bounded). Outputs appear only complete
and never replace a file (ondra.audiofile.OutputFile);
a task's temporary file carries the batch's id, so a task that Dask re-runs
after its worker died removes what the dead attempt left, and finds its own
finished output in place rather than writing over it.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import select
import shutil
import sys
import tempfile
import threading
import uuid
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, BinaryIO

import soundfile as sf

from ondra.audiofile import (AUDIO_EXTENSIONS, AudioError, OutputError, OutputExists, WrittenByAnotherRun,
                             check_folder_writable)
from ondra.audiofile import check_encoder_settings, output_subtype
from ondra.chain import Chain, ChainLike, as_chain
from ondra.encoding import Encoding
from ondra.job import Cancelled, process_file
from ondra.options import DASK_TIMEOUT as DASK_TIMEOUT  # re-exported, as are PIPE and BatchError
from ondra.options import PIPE as PIPE
from ondra.options import BatchError as BatchError
from ondra.options import Options, OptionError, fill_name
from ondra.plot import plot_before_after, read_first_channel
from ondra.stages import plan_stages

POLL_SECONDS = 0.1  # how often the batch looks at its cancel flag while files run
LOST = "lost: the executor dropped the task (its Dask scheduler went away)"
# The reason of a file another run put in place while this batch wrote the same audio.
ANOTHER_RUN = "written by another run"


@dataclass(frozen=True)
class FileTask:
    source: Path
    target: Path
    plot: Path | None = None


@dataclass(frozen=True)
class FileResult:
    source: Path
    target: Path
    status: str  # "done", "skipped", "failed", "cancelled" (asked to stop) or "lost" (the executor dropped it)
    reason: str = ""
    frames: int = 0  # frames the output holds (from the source's header, tail included)
    warnings: tuple[str, ...] = ()  # what the job warned about (a short source, clipping ...), one line each


@dataclass
class BatchSummary:
    done: list[FileResult] = field(default_factory=list)
    skipped: list[FileResult] = field(default_factory=list)
    failed: list[FileResult] = field(default_factory=list)
    cancelled: list[FileResult] = field(default_factory=list)
    lost: list[FileResult] = field(default_factory=list)  # dropped by the executor (a Dask scheduler gone)

    @property
    def total(self) -> int:
        return len(self.done) + len(self.skipped) + len(self.failed) + len(self.cancelled) + len(self.lost)

    @property
    def unfinished(self) -> int:
        """Files that were to be written and were not, for any reason."""
        return len(self.failed) + len(self.cancelled) + len(self.lost)

    def add(self, result: FileResult) -> None:
        {"done": self.done, "skipped": self.skipped, "cancelled": self.cancelled, "lost": self.lost}.get(
            result.status, self.failed).append(result)

    def counts(self) -> str:
        """'; 2 skipped; 1 failed; 5 lost ...': every kind of file not
        written, counted (empty when all were)."""
        elsewhere = sum(r.reason == ANOTHER_RUN for r in self.skipped)
        skipped = f"skipped ({elsewhere} {ANOTHER_RUN})" if elsewhere else "skipped"
        return "".join(f"; {len(files)} {kind}" for kind, files in
                       ((skipped, self.skipped), ("failed", self.failed), ("cancelled", self.cancelled),
                        ("lost", self.lost)) if files)


# --- planning: which file goes where ------------------------------------------

def output_extension(fmt: str | None, source: Path) -> str:
    return fmt if fmt else source.suffix.lstrip(".").lower() or "wav"


def target_name(template: str, source: Path, ext: str) -> str:
    """`template` (checked by Options) filled in for `source`: {stem}, {ext}
    (the output's), {parent} (the name of the source's folder)."""
    return fill_name(template, stem=source.stem, ext=ext, parent=source.resolve().parent.name)


def expand_inputs(inputs: Sequence[str | Path], recursive: bool) -> list[tuple[Path, Path]]:
    """(file, its path relative to the output folder's mirror) for every audio
    file named by `inputs`: files stand for themselves; folders give the audio
    files directly inside them, or, when `recursive`, all below them with their
    subfolders kept in the relative path. Hidden files and folders (such as
    unfinished outputs) are left out."""
    found: list[tuple[Path, Path]] = []
    for name in inputs:
        path = Path(name)
        if path.is_dir():
            walk = path.rglob("*") if recursive else path.iterdir()
            visible = sorted(p for p in walk if p.is_file()
                             and not any(part.startswith(".") for part in p.relative_to(path).parts))
            files = [p for p in visible if p.suffix.lower() in AUDIO_EXTENSIONS]
            skipped = [p for p in visible if p.suffix.lower() not in AUDIO_EXTENSIONS]
            if skipped:
                kinds = ", ".join(sorted({p.suffix.lower() or "(no extension)" for p in skipped}))
                warnings.warn(f"{path}: skipped {len(skipped)} files whose extension is not an audio format's "
                              f"({kinds}), e.g. {skipped[0].relative_to(path)}", stacklevel=3)
            if not files:
                raise BatchError(f"no audio files in folder {path}" + ("" if recursive else " (--recursive walks subfolders)"))
            found.extend((f, f.relative_to(path)) for f in files)
        elif path.is_file():
            found.append((path, Path(path.name)))
        else:
            raise BatchError(f"input not found: {path}")
    return found


def plan(inputs: Sequence[str | Path], output: Path, options: Options) -> list[FileTask]:
    """One task per input file, its target under `output` (the input tree
    mirrored when folders are walked, options.recursive). Raises BatchError
    when two inputs would be written to the same file."""
    tasks: list[FileTask] = []
    seen: dict[Path, Path] = {}
    plot = options.plot
    for source, relative in expand_inputs(inputs, options.recursive):
        ext = output_extension(options.format, source)
        target = output / relative.parent / target_name(options.name, source, ext)
        key = target.resolve()
        if key in seen:
            raise BatchError(f"{seen[key]} and {source} would both be written to {target} "
                             "(use --name with {parent}, or --recursive to keep subfolders apart)")
        seen[key] = source
        plot_path = plot / relative.parent / (Path(target.name).stem + ".png") if plot else None
        tasks.append(FileTask(source, target, plot_path))
    return tasks


# --- one file -----------------------------------------------------------------

def _plot_one(source: Path, target: Path, plot: Path, chain: Chain, overwrite: bool) -> None:
    """The before/after plot of one finished file, from the two files (so it
    does not depend on how the file was processed), one channel held."""
    plot.parent.mkdir(parents=True, exist_ok=True)
    plot_before_after(read_first_channel(source), read_first_channel(target), _sample_rate(source), plot,
                      f"{source.name}: {chain.describe()}", overwrite=overwrite)


def run_task(task: FileTask, chain: ChainLike, options: Options, *,
             on_frames: Callable[[int], None] | None = None, cancel: threading.Event | None = None,
             warn: Callable[[Warning], None] | None = None) -> str:
    """One file of a batch (runs on any executor, Dask workers included).
    Returns "done" or "skipped"; raises AudioError (one line naming the file)
    on failure, ondra.job.Cancelled when `cancel` is set. The job's
    warnings go to `warn` (default: warnings.warn).

    Safe to run again after an attempt that was killed at any point: what
    that attempt left is removed first, and an output it already put in
    place (same audio) counts as done."""
    effects = as_chain(chain)
    target = task.target
    if target.exists() and options.skip_existing:
        return "skipped"
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise AudioError(f"cannot create folder {target.parent}: {err.strerror or err}") from None
    try:
        process_file(task.source, target, effects, options, on_frames=on_frames, cancel=cancel, warn=warn)
    except WrittenByAnotherRun:
        raise  # skipped, and said so (_collect)
    except OutputExists:
        if options.skip_existing:
            return "skipped"
        raise AudioError(f"output {target} exists (pass --skip-existing or --overwrite)") from None
    if task.plot is not None:
        _plot_one(task.source, target, task.plot, effects, options.overwrite)
    return "done"


def run_task_collecting(task: FileTask, chain: Chain, options: Options,
                        **kwargs: Any) -> tuple[str, tuple[str, ...]]:
    """run_task, returning its status and its warnings as lines: how a
    worker of any executor (a Dask worker's process included) hands them
    back with the result."""
    seen: list[str] = []
    status = run_task(task, chain, options, warn=lambda warning: seen.append(str(warning)), **kwargs)
    return status, tuple(seen)


# --- the batch --------------------------------------------------------------------

def process_files(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], output: str | Path, chain: ChainLike,
                  options: Options | None = None, *,
                  executor: concurrent.futures.Executor | None = None,
                  progress: Callable[[FileResult], None] | None = None,
                  planned: Callable[[int, int], None] | None = None,
                  on_frames: Callable[[int], None] | None = None,
                  cancel: threading.Event | None = None, **changes: Any) -> BatchSummary:
    """Runs every audio file of `inputs` (a file or folder, or a sequence of
    them) through `chain`
    (any form of chain, checked before any work) into the folder `output`
    (or, for one input file, into the file `output` when it has an audio
    extension), one task per file on `executor` (default: a local thread pool
    of options.jobs threads). A file that fails is reported in the summary
    and the others go on. `-` as the one input reads stdin, `-` as output
    writes stdout (WAV or FLAC).

    `options` (an ondra.options.Options) says how; keywords change its fields
    (``recursive=True, format="flac", normalize_lufs=-16``). A bad chain
    raises as Chain() does, bad options BatchError, before anything is read.

    Callbacks, all on the calling thread except on_frames: `planned(files,
    frames)` once the files to process are known (frames from their headers),
    `progress(result)` as each file finishes, `on_frames(n)` as frames are
    written (from the pool's threads locally; per finished file on other
    executors). Setting `cancel` stops the batch: outstanding files are
    cancelled, running local files stop promptly and leave nothing (a Dask
    task that already runs finishes its file), and the summary counts them
    as cancelled. Each result carries its file's warnings."""
    effects = as_chain(chain, stacklevel=3)
    items = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)  # a path is not its letters
    names: list[str | Path] = [item if isinstance(item, str) else Path(item) for item in items]
    try:
        options = replace(Options.of(options, **changes), batch=uuid.uuid4().hex[:8])
        options.check_for_chain(e.type_name for e in effects)
    except OptionError as err:
        raise BatchError(str(err)) from None
    cancel = cancel or threading.Event()
    summary = BatchSummary()

    def record(result: FileResult) -> None:
        summary.add(result)
        if progress is not None:
            progress(result)

    if PIPE in (str(i) for i in names) or str(output) == PIPE:
        if planned is not None:
            planned(1, 0)  # a stream's length is known once it has been read
        _process_pipe(names, str(output), effects, options, cancel, record)
        return summary
    out_dir = Path(output)
    if _is_file_output(names, out_dir):
        # One file to one file: the output's name is given, its extension
        # sets the format, and `plot` names the plot's file.
        source = Path(names[0])
        if options.format is not None and out_dir.suffix.lower().lstrip(".") != options.format:
            raise BatchError(f"--format {options.format} does not match the output {out_dir}")
        tasks = [FileTask(source, out_dir, options.plot)]
        out_dir = out_dir.parent if str(out_dir.parent) else Path(".")
    else:
        if out_dir.exists() and not out_dir.is_dir():
            raise BatchError(f"output {out_dir} must be a folder when processing several files")
        tasks = plan(names, out_dir, options)
    _check_subtype(tasks, options.subtype, options.encoding)
    pending: list[FileTask] = []
    settled: list[FileResult] = []  # decided before any work: existing outputs
    inputs_resolved = {t.source.resolve() for t in tasks}
    for task in tasks:
        if options.overwrite or not os.path.lexists(task.target):  # a dangling link is taken too
            pending.append(task)
        elif options.skip_existing:
            settled.append(FileResult(task.source, task.target, "skipped", "output exists"))
        elif task.target.resolve() in inputs_resolved:
            settled.append(FileResult(task.source, task.target, "failed",
                                      f"refusing to overwrite input file {task.target} (pass --overwrite to allow it)"))
        else:
            settled.append(FileResult(task.source, task.target, "failed",
                                      f"output {task.target} exists (pass --skip-existing or --overwrite)"))
    frames = {task: _frames_of(task.source, options) for task in pending} if planned or on_frames \
        else {}
    if planned is not None:
        planned(len(tasks), sum(frames.values()))
    for result in settled:
        record(result)
    if not pending:
        return summary
    _prepare_folder(out_dir)
    # Threads of this process can share the cancel flag and report frames as
    # they go; other executors (Dask) take plain data only.
    local = executor is None or isinstance(executor, concurrent.futures.ThreadPoolExecutor)
    extra: dict[str, Any] = dict(on_frames=on_frames, cancel=cancel) if local else {}
    with _default_pool(executor, options.jobs, len(pending)) as pool:
        futures = {pool.submit(run_task_collecting, task, effects, options, **extra): task for task in pending}
        try:
            _collect(futures, cancel, record, None if local else on_frames, frames, _liveness(pool))
        except BaseException:
            # An interrupt (or a failing callback): outstanding tasks are
            # dropped, running local files stop and leave nothing behind.
            cancel.set()
            for future in futures:
                future.cancel()
            if not local:
                with contextlib.suppress(Exception):
                    pool.shutdown(wait=False)
            raise
    return summary


def _collect(futures: dict[concurrent.futures.Future[tuple[str, tuple[str, ...]]], FileTask], cancel: threading.Event,
             record: Callable[[FileResult], None], on_frames: Callable[[int], None] | None,
             frames: dict[FileTask, int], alive: Callable[[], bool] = lambda: True) -> None:
    """Records each task's result as it finishes; once `cancel` is set,
    cancels what has not started and records the rest as they end. When
    `alive()` turns false (the executor lost its cluster), what is
    outstanding is recorded as lost: a result in transfer when the
    connection broke would otherwise never arrive."""
    pending: set[concurrent.futures.Future[tuple[str, tuple[str, ...]]]] = set(futures)
    while pending:
        done, pending = concurrent.futures.wait(pending, timeout=POLL_SECONDS,
                                                return_when=concurrent.futures.FIRST_COMPLETED)
        if not done and not alive():
            for future in pending:
                future.cancel()
                task = futures[future]
                record(FileResult(task.source, task.target, "cancelled" if cancel.is_set() else "lost",
                                  "cancelled" if cancel.is_set() else LOST))
            return
        if cancel.is_set():
            for future in pending:
                future.cancel()
        for future in done:
            task = futures[future]
            result = FileResult(task.source, task.target, "done", frames=frames.get(task, 0))
            try:
                status, found = future.result()
                result = replace(result, status=status, warnings=found)
            except (concurrent.futures.CancelledError, Cancelled):
                # Not asked to stop: the executor dropped the task (a Dask
                # client that lost its scheduler cancels all it holds).
                result = replace(result, status="cancelled", reason="cancelled") if cancel.is_set() else \
                    replace(result, status="lost", reason=LOST)
            except WrittenByAnotherRun:
                result = replace(result, status="skipped", reason=ANOTHER_RUN)
            except Exception as err:  # one bad file must not stop the batch
                result = replace(result, status="failed", reason=_one_line(err))
            if result.status == "done" and on_frames is not None and result.frames:
                on_frames(result.frames)
            record(result)


def _liveness(executor: concurrent.futures.Executor) -> Callable[[], bool]:
    """Whether `executor` can still deliver results: a Dask executor's client
    closes once it gives up reconnecting to a scheduler that went away."""
    client = getattr(executor, "_client", None)
    if client is None:
        return lambda: True
    return lambda: str(getattr(client, "status", "running")) not in ("closing", "closed", "failed")


def _frames_of(source: Path, options: Options) -> int:
    """Frames an output of `source` will hold, from its header and the
    edits (0 when it cannot be read or edited so: the task reports that)."""
    try:
        info = sf.info(str(source))
        return plan_stages(options, info.samplerate, info.channels, info.frames).frames()
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError, ValueError):
        return 0


def _sample_rate(source: Path) -> int:
    return int(sf.info(str(source)).samplerate)


def _prepare_folder(folder: Path) -> None:
    """Creates the output folder and checks that files can be made in it,
    before any audio is read."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise BatchError(f"cannot create output folder {folder}: {err.strerror or err}") from None
    try:
        check_folder_writable(folder)
    except OutputError as err:
        raise BatchError(str(err)) from None


def _is_file_output(inputs: Sequence[str | Path], output: Path) -> bool:
    """One input file and an output that names an audio file, not a folder."""
    return (len(inputs) == 1 and Path(inputs[0]).is_file() and not output.is_dir()
            and output.suffix.lower() in AUDIO_EXTENSIONS)


@contextlib.contextmanager
def _default_pool(executor: concurrent.futures.Executor | None, jobs: int | None,
                  count: int) -> Iterator[concurrent.futures.Executor]:
    if executor is not None:
        yield executor
        return
    # Threads suffice locally: the core releases the interpreter lock.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs or min(count, os.cpu_count() or 1))
    try:
        yield pool
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _one_line(err: BaseException) -> str:
    text = str(err).strip().splitlines()
    return text[0] if text else type(err).__name__


def _check_subtype(tasks: list[FileTask], subtype: str | None, encoding: Encoding | None = None) -> None:
    """A --subtype that one of the output formats cannot hold, or encoder
    settings one has no knob for, is a usage error, found before any file is
    read."""
    for suffix in sorted({t.target.suffix.lower() for t in tasks}):
        try:
            output_subtype(Path("x" + suffix), subtype, None)
            if encoding is not None:
                check_encoder_settings(Path("x" + suffix), subtype, encoding)
        except AudioError as err:
            raise BatchError(str(err)) from err


# --- pipes ----------------------------------------------------------------------

def _process_pipe(inputs: Sequence[str | Path], output: str, chain: Chain, options: Options,
                  cancel: threading.Event, record: Callable[[FileResult], None]) -> None:
    """`-` as input and/or output: the stream is spooled to a temporary
    folder (WAV and FLAC need a seekable file), processed there by the same
    task as any file (the same options, reasons and warnings; the spool's
    paths never appear in them), and copied out. Runs here, never on a
    cluster."""
    if len(inputs) != 1:
        raise BatchError("- (standard input) must be the only input")
    source_name = str(inputs[0])
    if output == PIPE and options.format not in (None, "wav", "flac"):
        raise BatchError("standard output carries WAV or FLAC (--format wav or --format flac)")
    shown = FileResult(Path(source_name), Path(output), "done")
    with tempfile.TemporaryDirectory(prefix="ondra-pipe-") as tmp:
        spool = Path(tmp)
        names = {str(spool / "stdin.audio"): "standard input"}

        def public(text: str) -> str:
            for path, name in names.items():
                text = text.replace(path, name)
            return text

        try:
            if source_name == PIPE:
                source = spool / "stdin.audio"
                with open(source, "wb") as spooled:
                    _spool(sys.stdin.buffer, spooled, cancel)
                if source.stat().st_size == 0:
                    raise BatchError("standard input is empty (expected a WAV or FLAC stream)")
            else:
                source = Path(source_name)
                if not source.is_file():
                    raise BatchError(f"input not found: {source}")
            # Without --format the stream keeps the input's container where a
            # pipe can carry it (WAV or FLAC), else WAV.
            ext = options.format or {"WAV": "wav", "FLAC": "flac"}.get(_container(source), "wav")
            if output == PIPE:
                target = spool / f"stdout.{ext}"
                names[str(target)] = "standard output"
            else:
                out = Path(output)
                target = out / f"{'stdin' if source_name == PIPE else source.stem}.{ext}" if out.is_dir() else out
            task = FileTask(source, target)
            _check_subtype([task], options.subtype, options.encoding)
            seen: list[str] = []
            status = run_task(task, chain, options, cancel=cancel, warn=lambda warning: seen.append(str(warning)))
            shown = replace(shown, status=status, warnings=tuple(public(w) for w in seen),
                            reason="output exists" if status == "skipped" else "")
            if output == PIPE:
                with open(target, "rb") as f:
                    shutil.copyfileobj(f, sys.stdout.buffer, 1 << 20)
                sys.stdout.buffer.flush()
        except Cancelled:
            shown = replace(shown, status="cancelled", reason="cancelled")
        except BatchError:
            raise
        except Exception as err:
            shown = replace(shown, status="failed", reason=public(_one_line(err)))
        record(shown)


def _spool(stream: BinaryIO, f: BinaryIO, cancel: threading.Event) -> None:
    """Copies `stream` (standard input) to `f` until it ends, looking at
    `cancel` at least every POLL_SECONDS even while no data comes (a
    producer that waits or has hung); raises Cancelled when it is set."""
    fd = stream.fileno()
    while True:
        ready, _, _ = select.select([fd], [], [], POLL_SECONDS)
        if cancel.is_set():  # also when the signal that set it ended the wait
            raise Cancelled("standard input")
        if not ready:
            continue
        data = os.read(fd, 1 << 20)
        if not data:
            return
        f.write(data)


def _container(path: Path) -> str:
    try:
        return str(sf.info(str(path)).format)
    except (sf.LibsndfileError, RuntimeError, OSError):
        return ""


# --- Dask -------------------------------------------------------------------------

@contextlib.contextmanager
def dask_executor(address: str, timeout: float = DASK_TIMEOUT) -> Iterator[concurrent.futures.Executor]:
    """An executor on a Dask cluster: `local` or `local:N` starts a cluster of
    N worker processes (default: the cores) on this machine for the run;
    anything else is a scheduler address (tcp://host:8786), which must answer
    and have a worker within `timeout` seconds (else BatchError).

    distributed's own log lines (tracebacks of a lost connection among them)
    are kept off the terminal: what happens to each file is in the batch's
    summary, one line per kind."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise BatchError("--dask needs Dask: pip install 'ondra[dask]'") from None
    with _quiet_logger("distributed"), _quiet_logger("tornado"):
        if address == "local" or address.startswith("local:"):
            count = address.partition(":")[2]
            if count and not (count.isdigit() and int(count) > 0):
                raise BatchError(f"--dask {address}: expected local or local:N with N a positive number of workers")
            n = int(count) if count else (os.cpu_count() or 1)
            # distributed's constructors are untyped.
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                                   dashboard_address=None)
            with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
                yield client.get_executor()
            return
        try:
            client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
        except (OSError, TimeoutError, ValueError) as err:
            raise BatchError(f"--dask {address}: cannot reach the scheduler within {timeout:g} s "
                             f"({_one_line(err)})") from None
        with client:
            try:
                client.wait_for_workers(1, timeout=timeout)
            except (OSError, TimeoutError) as err:
                raise BatchError(f"--dask {address}: the scheduler has no workers (none came within "
                                 f"{timeout:g} s; start some with: dask worker {address})") from None
            yield client.get_executor()  # type: ignore[no-untyped-call]


@contextlib.contextmanager
def _quiet_logger(name: str) -> Iterator[None]:
    """Only critical lines from the logger `name` and those below it (some
    of which distributed's configuration gives levels of their own) while
    the block runs."""
    import logging

    loggers = [logging.getLogger(name)] + [
        logger for key, logger in list(logging.root.manager.loggerDict.items())
        if key.startswith(name + ".") and isinstance(logger, logging.Logger)]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)
