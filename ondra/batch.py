"""Batches: many files through one effect chain, one task per file, on any
``concurrent.futures.Executor`` (a local thread pool, or a Dask cluster's
executor), with a summary of what was done, skipped and failed.

Each task is a plain module-level function taking plain data, so a Dask
worker can run it. Outputs appear only complete: a task writes its file to a
staging name beside the target and links it into place without replacing
anything, so a task that Dask re-runs after its worker died never writes over
an output, and never leaves a partial one.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import filecmp
import os
import shutil
import sys
import tempfile
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

FORMATS = ("wav", "flac", "ogg", "aiff", "mp3")
DEFAULT_NAME = "{stem}.{ext}"
PIPE = "-"
_STAGING_MARK = ".ondra-"  # in the names of a batch's staging files: .<target name>.ondra-<batch>-<attempt>...


class BatchError(ValueError):
    """A batch that cannot start as asked (bad options, no inputs); nothing
    has been read or written."""


@dataclass(frozen=True)
class TaskOptions:
    """What every task of a batch needs besides its paths (plain, picklable)."""

    batch: str
    block_size: int = 2048
    workers: int = 1
    subtype: str | None = None
    overwrite: bool = False
    skip_existing: bool = False


@dataclass(frozen=True)
class FileTask:
    source: Path
    target: Path
    plot: Path | None = None


@dataclass(frozen=True)
class FileResult:
    source: Path
    target: Path
    status: str  # "done", "skipped" or "failed"
    reason: str = ""


@dataclass
class BatchSummary:
    done: list[FileResult] = field(default_factory=list)
    skipped: list[FileResult] = field(default_factory=list)
    failed: list[FileResult] = field(default_factory=list)

    @property
    def total(self) -> int:
        return len(self.done) + len(self.skipped) + len(self.failed)

    def add(self, result: FileResult) -> None:
        {"done": self.done, "skipped": self.skipped}.get(result.status, self.failed).append(result)


# --- planning: which file goes where ------------------------------------------

def output_extension(fmt: str | None, source: Path) -> str:
    return fmt if fmt else source.suffix.lstrip(".").lower() or "wav"


def target_name(template: str, source: Path, ext: str) -> str:
    """`template` filled in for `source`: {stem}, {ext} (the output's), {parent}
    (the name of the source's folder)."""
    try:
        name = template.format(stem=source.stem, ext=ext, parent=source.resolve().parent.name)
    except (KeyError, IndexError, ValueError) as err:
        raise BatchError(f"--name {template!r}: use the fields {{stem}}, {{ext}} and {{parent}} ({err})") from None
    parts = Path(name).parts
    if not name or Path(name).is_absolute() or ".." in parts:
        raise BatchError(f"--name {template!r} gives {name!r} for {source}, which is not a name inside the output folder")
    return name


def expand_inputs(inputs: Sequence[str | Path], recursive: bool) -> list[tuple[Path, Path]]:
    """(file, its path relative to the output folder's mirror) for every audio
    file named by `inputs`: files stand for themselves; folders give the audio
    files directly inside them, or, when `recursive`, all below them with their
    subfolders kept in the relative path. Hidden files and folders (such as
    unfinished outputs) are left out."""
    from ondra.audio import AUDIO_EXTENSIONS

    found: list[tuple[Path, Path]] = []
    for name in inputs:
        path = Path(name)
        if path.is_dir():
            walk = path.rglob("*") if recursive else path.iterdir()
            files = sorted(p for p in walk if p.is_file() and p.suffix.lower() in AUDIO_EXTENSIONS
                           and not any(part.startswith(".") for part in p.relative_to(path).parts))
            if not files:
                raise BatchError(f"no audio files in folder {path}" + ("" if recursive else " (--recursive walks subfolders)"))
            found.extend((f, f.relative_to(path)) for f in files)
        elif path.is_file():
            found.append((path, Path(path.name)))
        else:
            raise BatchError(f"input not found: {path}")
    return found


def plan(inputs: Sequence[str | Path], output: Path, *, recursive: bool = False, name: str = DEFAULT_NAME,
         format: str | None = None, plot: Path | None = None) -> list[FileTask]:
    """One task per input file, its target under `output` (the input tree
    mirrored when folders are walked). Raises BatchError when two inputs
    would be written to the same file."""
    if format is not None and format not in FORMATS:
        raise BatchError(f"--format {format!r}: choose one of {', '.join(FORMATS)}")
    tasks: list[FileTask] = []
    seen: dict[Path, Path] = {}
    for source, relative in expand_inputs(inputs, recursive):
        ext = output_extension(format, source)
        target = output / relative.parent / target_name(name, source, ext)
        key = target.resolve()
        if key in seen:
            raise BatchError(f"{seen[key]} and {source} would both be written to {target} "
                             "(use --name with {parent}, or --recursive to keep subfolders apart)")
        seen[key] = source
        plot_path = plot / relative.parent / (Path(target.name).stem + ".png") if plot else None
        tasks.append(FileTask(source, target, plot_path))
    return tasks


# --- one file -----------------------------------------------------------------

def _process_one(source: Path, target: Path, specs: list[dict[str, Any]], options: TaskOptions,
                 tags: dict[str, str]) -> None:
    """Reads `source` whole, runs the chain and writes `target` (complete or
    not at all) with the text tags `tags`. The one place that does the audio
    work: a streaming per-file job can take its place without touching
    anything else here, as long as it writes `tags` (libsndfile sets tags of
    FLAC, Ogg and MP3 files only while writing them) and its temporary file's
    name contains the target's name (so a retry finds and removes it)."""
    from _ondra_core import process_pipeline
    from ondra.audio import output_subtype, read_audio, write_audio_atomic

    data, sample_rate, subtype = read_audio(source)
    out = process_pipeline(data, sample_rate, specs, options.block_size, options.workers)
    write_audio_atomic(target, out, sample_rate, output_subtype(target, options.subtype, subtype), tags)


def _plot_one(source: Path, target: Path, plot: Path, specs: list[dict[str, Any]]) -> None:
    """The before/after plot of one finished file, from the two files (so it
    does not depend on how the file was processed)."""
    from ondra.audio import read_audio
    from ondra.chain import describe_chain
    from ondra.plot import plot_before_after

    before, sample_rate, _ = read_audio(source)
    after, _, _ = read_audio(target)
    plot.parent.mkdir(parents=True, exist_ok=True)
    plot_before_after(before, after, sample_rate, plot, f"{source.name}: {describe_chain(specs)}")


def _same_output(a: Path, b: Path) -> bool:
    """Whether two outputs of the same task hold the same audio: equal bytes,
    or (for containers with a random stream serial number, like Ogg) the same
    format and samples."""
    if filecmp.cmp(a, b, shallow=False):
        return True
    import numpy as np
    import soundfile as sf

    try:
        with sf.SoundFile(str(a)) as fa, sf.SoundFile(str(b)) as fb:
            if (fa.format, fa.subtype, fa.samplerate, fa.channels, fa.frames) != \
                    (fb.format, fb.subtype, fb.samplerate, fb.channels, fb.frames):
                return False
            return bool(np.array_equal(fa.read(dtype="float32"), fb.read(dtype="float32"), equal_nan=True))
    except (sf.LibsndfileError, RuntimeError, OSError):
        return False


STALE_AFTER = 3600.0  # s without a write after which another batch's staging file is abandoned


def _remove_stale_staging(target: Path, batch: str) -> None:
    """Removes what an earlier attempt of this task (on a worker that died)
    left beside the target: its staging file and the temporary files under
    it (names carrying this batch's mark and this target's name), and what a
    batch that was killed outright left for this target, once nothing has
    written to it for STALE_AFTER (a live writer keeps its files fresh)."""
    ours = f"{target.name}{_STAGING_MARK}{batch}-"
    anyone = f"{target.name}{_STAGING_MARK}"
    now = time.time()
    with contextlib.suppress(OSError), os.scandir(target.parent) as entries:
        for entry in entries:
            if not entry.name.startswith(".") or anyone not in entry.name:
                continue
            with contextlib.suppress(OSError):
                if ours in entry.name or now - entry.stat(follow_symlinks=False).st_mtime > STALE_AFTER:
                    os.unlink(entry.path)


def _put_in_place(staging: Path, target: Path, overwrite: bool) -> bool:
    """Moves the finished staging file to `target`. Without `overwrite` this
    never replaces a file: a hard link either creates the name or fails.
    Returns False when the target already exists."""
    if overwrite:
        os.replace(staging, target)
        return True
    try:
        os.link(staging, target)
    except FileExistsError:
        return False
    except OSError:
        # A filesystem without hard links: check, then rename (the check and
        # the rename are not one step there).
        if target.exists():
            return False
        os.rename(staging, target)
        return True
    os.unlink(staging)
    return True


def _check_fits(task: FileTask) -> None:
    """Refuses, before any work, a source the output format cannot hold
    (an MP3 output of a 5.1 file)."""
    import soundfile as sf

    from ondra.audio import check_writable

    try:
        info = sf.info(str(task.source))
    except (sf.LibsndfileError, RuntimeError, OSError):
        return  # reading it fails later with the reader's own message
    check_writable(task.target, info.channels, info.samplerate)


def run_task(task: FileTask, specs: list[dict[str, Any]], options: TaskOptions) -> str:
    """One file of a batch (runs on any executor, Dask workers included).
    Returns "done" or "skipped"; raises AudioError (one line naming the file)
    on failure.

    Safe to run again after an attempt that was killed at any point: stale
    staging files of this batch are removed first, and an output already put
    in place by the earlier attempt (same audio) counts as done."""
    from ondra.audio import AudioError, read_tags
    from ondra.riff import read_channel_mask, write_channel_mask

    target = task.target
    if target.exists() and options.skip_existing and not options.overwrite:
        return "skipped"
    target.parent.mkdir(parents=True, exist_ok=True)
    _remove_stale_staging(target, options.batch)
    staging = target.with_name(f".{target.name}{_STAGING_MARK}{options.batch}-{uuid.uuid4().hex[:12]}{target.suffix}")
    _check_fits(task)
    try:
        try:
            _process_one(task.source, staging, specs, options, read_tags(task.source))
        except (AudioError, OSError) as err:
            # Name the user's output, not the staging file.
            raise AudioError(_one_line(err).replace(str(staging), str(target))) from err
        if target.suffix.lower() == ".wav":
            mask = read_channel_mask(task.source)
            if mask is not None:
                write_channel_mask(staging, mask)
        if not _put_in_place(staging, target, options.overwrite):
            if _same_output(staging, target):
                return "done"  # an earlier attempt of this very task finished it
            if options.skip_existing:
                return "skipped"
            raise AudioError(f"output {target} exists (pass --skip-existing or --overwrite)")
    except OSError as err:
        raise AudioError(f"cannot write {target}: {err.strerror or err}") from err
    finally:
        with contextlib.suppress(OSError):
            staging.unlink()
    if task.plot is not None:
        _plot_one(task.source, target, task.plot, specs)
    return "done"


# --- the batch --------------------------------------------------------------------

def process_files(inputs: Sequence[str | Path], output: str | Path, chain: list[dict[str, Any]], *,
                  executor: concurrent.futures.Executor | None = None,
                  progress: Callable[[FileResult], None] | None = None,
                  planned: Callable[[int], None] | None = None,
                  recursive: bool = False, name: str = DEFAULT_NAME, format: str | None = None,
                  subtype: str | None = None, skip_existing: bool = False, overwrite: bool = False,
                  block_size: int = 2048, workers: int = 1, jobs: int | None = None,
                  plot: str | Path | None = None) -> BatchSummary:
    """Runs every audio file of `inputs` (files and folders) through `chain`
    into the folder `output` (or, for one input file, into the file `output`
    when it has an audio extension), one task per file on `executor` (default: a
    local thread pool of `jobs` threads). A file that fails is reported in the
    summary and the others go on. `progress` is called with each file's
    result as it finishes, `planned` with the number of files once they are
    known. `-` as the one input reads stdin, `-` as output
    writes stdout (WAV or FLAC)."""
    if skip_existing and overwrite:
        raise BatchError("--skip-existing and --overwrite exclude each other")
    if PIPE in (str(i) for i in inputs) or str(output) == PIPE:
        return _process_pipe(inputs, str(output), chain, format=format, subtype=subtype,
                             block_size=block_size, workers=workers)
    out_dir = Path(output)
    if _is_file_output(inputs, out_dir):
        # One file to one file: the output's name is given, its extension
        # sets the format, and `plot` names the plot's file.
        source = Path(inputs[0])
        if format is not None and out_dir.suffix.lower().lstrip(".") != format:
            raise BatchError(f"--format {format} does not match the output {out_dir}")
        tasks = [FileTask(source, out_dir, Path(plot) if plot is not None else None)]
        out_dir = out_dir.parent
    else:
        if out_dir.exists() and not out_dir.is_dir():
            raise BatchError(f"output {out_dir} must be a folder when processing several files")
        tasks = plan(inputs, out_dir, recursive=recursive, name=name, format=format,
                     plot=Path(plot) if plot is not None else None)
    _check_subtype(tasks, subtype)
    options = TaskOptions(uuid.uuid4().hex[:8], block_size, workers, subtype, overwrite, skip_existing)
    summary = BatchSummary()
    if planned is not None:
        planned(len(tasks))

    def record(result: FileResult) -> None:
        summary.add(result)
        if progress is not None:
            progress(result)

    pending: list[FileTask] = []
    inputs_resolved = {t.source.resolve() for t in tasks}
    for task in tasks:
        if overwrite or not task.target.exists():
            pending.append(task)
        elif skip_existing:
            record(FileResult(task.source, task.target, "skipped", "output exists"))
        elif task.target.resolve() in inputs_resolved:
            record(FileResult(task.source, task.target, "failed",
                              f"refusing to overwrite input file {task.target} (pass --overwrite to allow it)"))
        else:
            record(FileResult(task.source, task.target, "failed",
                              f"output {task.target} exists (pass --skip-existing or --overwrite)"))
    if not pending:
        return summary
    out_dir.mkdir(parents=True, exist_ok=True)
    with _default_pool(executor, jobs, len(pending)) as pool:
        futures = {pool.submit(run_task, task, chain, options): task for task in pending}
        try:
            for future in concurrent.futures.as_completed(futures):
                task = futures[future]
                try:
                    status = future.result()
                    record(FileResult(task.source, task.target, status))
                except concurrent.futures.CancelledError:
                    record(FileResult(task.source, task.target, "failed", "cancelled"))
                except Exception as err:  # one bad file must not stop the batch
                    record(FileResult(task.source, task.target, "failed", _one_line(err)))
        except KeyboardInterrupt:
            # Outstanding tasks are dropped; files already running finish
            # (each output is complete or absent) and the pool is not waited for.
            for future in futures:
                future.cancel()
            with contextlib.suppress(Exception):
                pool.shutdown(wait=False)
            raise
    return summary


def _is_file_output(inputs: Sequence[str | Path], output: Path) -> bool:
    """One input file and an output that names an audio file, not a folder."""
    from ondra.audio import AUDIO_EXTENSIONS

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


def _check_subtype(tasks: list[FileTask], subtype: str | None) -> None:
    """A --subtype that one of the output formats cannot hold is a usage
    error, found before any file is read."""
    from ondra.audio import AudioError, output_subtype

    for suffix in sorted({t.target.suffix.lower() for t in tasks}):
        try:
            output_subtype(Path("x" + suffix), subtype, None)
        except AudioError as err:
            raise BatchError(str(err)) from err


# --- pipes ----------------------------------------------------------------------

def _process_pipe(inputs: Sequence[str | Path], output: str, chain: list[dict[str, Any]], *,
                  format: str | None, subtype: str | None, block_size: int, workers: int) -> BatchSummary:
    """`-` as input and/or output: the stream is spooled to a temporary
    folder (WAV and FLAC need a seekable file), processed there by the same
    task as any file, and copied out. Runs here, never on a cluster."""
    if len(inputs) != 1:
        raise BatchError("- (standard input) must be the only input")
    source_name = str(inputs[0])
    if output == PIPE and format not in (None, "wav", "flac"):
        raise BatchError("standard output carries WAV or FLAC (--format wav or --format flac)")
    with tempfile.TemporaryDirectory(prefix="ondra-pipe-") as tmp:
        spool = Path(tmp)
        if source_name == PIPE:
            source = spool / "stdin.audio"
            with open(source, "wb") as f:
                shutil.copyfileobj(sys.stdin.buffer, f, 1 << 20)
            if source.stat().st_size == 0:
                raise BatchError("standard input is empty (expected a WAV or FLAC stream)")
        else:
            source = Path(source_name)
            if not source.is_file():
                raise BatchError(f"input not found: {source}")
        # Without --format the stream keeps the input's container where a
        # pipe can carry it (WAV or FLAC), else WAV.
        ext = format or {"WAV": "wav", "FLAC": "flac"}.get(_container(source), "wav")
        if output == PIPE:
            target = spool / f"stdout.{ext}"
        else:
            out = Path(output)
            target = out / f"{'stdin' if source_name == PIPE else source.stem}.{ext}" if out.is_dir() else out
        task = FileTask(source, target)
        _check_subtype([task], subtype)
        options = TaskOptions(uuid.uuid4().hex[:8], block_size, workers, subtype)
        summary = BatchSummary()
        shown = FileResult(Path(source_name), Path(output), "done")
        try:
            run_task(task, chain, options)
        except Exception as err:
            summary.add(replace(shown, status="failed", reason=_one_line(err)))
            return summary
        if output == PIPE:
            with open(target, "rb") as f:
                shutil.copyfileobj(f, sys.stdout.buffer, 1 << 20)
            sys.stdout.buffer.flush()
        summary.add(shown)
        return summary


def _container(path: Path) -> str:
    import soundfile as sf

    try:
        return str(sf.info(str(path)).format)
    except (sf.LibsndfileError, RuntimeError, OSError):
        return ""


# --- Dask -------------------------------------------------------------------------

@contextlib.contextmanager
def dask_executor(address: str) -> Iterator[concurrent.futures.Executor]:
    """An executor on a Dask cluster: `local` or `local:N` starts a cluster of
    N worker processes (default: the cores) on this machine for the run;
    anything else is a scheduler address (tcp://host:8786)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise BatchError("--dask needs Dask: pip install 'ondra[dask]'") from None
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
        client = Client(address, timeout="20s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as err:
        raise BatchError(f"--dask {address}: cannot reach the scheduler ({_one_line(err)})") from err
    with client:
        yield client.get_executor()  # type: ignore[no-untyped-call]


# --- the command line -------------------------------------------------------------

def add_batch_arguments(parser: argparse.ArgumentParser) -> None:
    """The batch options of `ondra process`."""
    g = parser.add_argument_group("batches")
    g.add_argument("--recursive", action="store_true", help="walk input folders; mirror their tree under -o")
    g.add_argument("--skip-existing", action="store_true",
                   help="skip files whose output exists (resumes an interrupted batch)")
    g.add_argument("--name", default=DEFAULT_NAME, metavar="TEMPLATE",
                   help="output file name from {stem}, {ext}, {parent} (default {stem}.{ext})")
    g.add_argument("--format", choices=FORMATS, help="output format (default: the input's)")
    g.add_argument("--dask", metavar="ADDRESS",
                   help="run the files on a Dask cluster: a scheduler address, or local[:N] worker processes")


def wants_batch(args: argparse.Namespace) -> bool:
    """Whether the command line asks for the batch runner rather than the
    single-file path: several inputs, a folder, a pipe or a batch option."""
    return bool(len(args.inputs) > 1 or any(Path(i).is_dir() for i in args.inputs) or args.dask or PIPE in args.inputs or args.output == PIPE
                or args.recursive or args.format or args.skip_existing or args.name != DEFAULT_NAME)


def run_batch_command(args: argparse.Namespace, chain: list[dict[str, Any]]) -> int:
    """`ondra process` for a batch: progress bar, one line per failure, a
    summary; exit 0 when nothing failed, else 1."""
    from tqdm import tqdm

    quiet = args.quiet or args.output == PIPE
    options: dict[str, Any] = dict(recursive=args.recursive, name=args.name, format=args.format,
                                   subtype=args.subtype, skip_existing=args.skip_existing, overwrite=args.overwrite,
                                   block_size=args.block_size, workers=args.workers or 1, jobs=args.jobs,
                                   plot=args.plot)
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise BatchError("--plot needs matplotlib: pip install 'ondra[plot]'") from None
    start = time.perf_counter()
    with tqdm(unit="file", disable=quiet, file=sys.stderr) as bar, \
            (dask_executor(args.dask) if args.dask else contextlib.nullcontext()) as executor:

        def show(result: FileResult) -> None:
            if result.status == "failed":
                bar.write(f"ondra: error: {result.source}: {result.reason}", file=sys.stderr)
            bar.update(1)

        def planned(count: int) -> None:
            bar.total = count
            bar.refresh()

        summary = process_files(args.inputs, args.output, chain, executor=executor, progress=show,
                                planned=planned, **options)
    line = (f"processed {len(summary.done)} of {summary.total} files into {args.output} "
            f"in {time.perf_counter() - start:.1f} s"
            + (f"; {len(summary.skipped)} skipped" if summary.skipped else "")
            + (f"; {len(summary.failed)} failed" if summary.failed else ""))
    print(line, file=sys.stderr if args.output == PIPE else sys.stdout)
    return 1 if summary.failed else 0
