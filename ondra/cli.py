"""The ``ondra`` command: process audio files through an effect chain, list
the effect types, run the demo."""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import signal
import sys
import threading
import time
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ondra.catalog import EFFECTS, TYPE_NAMES, is_available
from ondra.chain import ChainError, Spec, describe_chain, effect_from_tokens, load_chain_file, validate_chain

if TYPE_CHECKING:
    import numpy as np

    from ondra.jobs import FileOptions, FilePlan

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    """A problem with the command line, found before any audio is read."""


# --- the chain options, which keep their command-line order ------------------

def extract_chain_options(argv: list[str]) -> tuple[list[str], list[tuple[str, Any]]]:
    """Pulls ``--chain FILE`` and ``-e TYPE key=value ...`` out of argv, in
    order. An effect's key=value tokens end at the first token without '=' (or
    one that starts with '-'), so inputs may follow an -e group."""
    rest: list[str] = []
    sources: list[tuple[str, Any]] = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            rest.extend(argv[i:])
            break
        if token in ("-e", "--effect"):
            if i + 1 >= len(argv):
                raise UsageError(f"{token} needs an effect type, e.g. -e gain db=-6")
            group = [argv[i + 1]]
            i += 2
            while i < len(argv) and "=" in argv[i] and not argv[i].startswith("-"):
                group.append(argv[i])
                i += 1
            sources.append(("effect", group))
            continue
        if token == "--chain" or token.startswith("--chain="):
            if token == "--chain":
                if i + 1 >= len(argv):
                    raise UsageError("--chain needs a JSON file")
                sources.append(("file", argv[i + 1]))
                i += 2
            else:
                sources.append(("file", token.split("=", 1)[1]))
                i += 1
            continue
        rest.append(token)
        i += 1
    return rest, sources


def build_chain(sources: list[tuple[str, Any]]) -> list[Spec]:
    chain: list[Spec] = []
    for kind, value in sources:
        chain.extend(load_chain_file(value) if kind == "file" else [effect_from_tokens(value)])
    return chain


# --- process ------------------------------------------------------------------

@dataclass
class Job:
    source: Path
    target: Path


def collect_inputs(inputs: list[str]) -> tuple[list[Path], bool]:
    """The audio files named by INPUT arguments (folders expand to the audio
    files directly inside them) and whether any folder was given."""
    from ondra.audio import AUDIO_EXTENSIONS

    files: list[Path] = []
    saw_folder = False
    for name in inputs:
        path = Path(name)
        if path.is_dir():
            saw_folder = True
            found = sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() in AUDIO_EXTENSIONS)
            if not found:
                raise UsageError(f"no audio files in folder {path}")
            files.extend(found)
        elif path.is_file():
            files.append(path)
        else:
            raise UsageError(f"input not found: {path}")
    return files, saw_folder


def names_a_folder(output: str) -> bool:
    """-o out/ (with a trailing separator) names a folder, existing or not."""
    return output.endswith("/") or output.endswith(os.sep) or bool(os.altsep and output.endswith(os.altsep))


def plan_jobs(files: list[Path], output: Path, to_folder: bool, overwrite: bool) -> list[Job]:
    if to_folder:
        if output.exists() and not output.is_dir():
            raise UsageError(f"output {output} must be a folder when processing several files")
        jobs = [Job(f, output / f.name) for f in files]
    else:
        target = output / files[0].name if output.is_dir() else output
        jobs = [Job(files[0], target)]
    seen: dict[Path, Path] = {}
    inputs = {f.resolve() for f in files}
    for job in jobs:
        resolved = job.target.resolve()
        if resolved in seen:
            raise UsageError(f"{seen[resolved]} and {job.source} would both be written to {job.target}")
        seen[resolved] = job.source
        if not overwrite:
            if resolved in inputs:
                raise UsageError(f"refusing to overwrite input file {job.target} (pass --overwrite to allow it)")
            if job.target.exists():
                raise UsageError(f"output {job.target} exists (pass --overwrite to replace it)")
    return jobs


def file_options(args: argparse.Namespace) -> FileOptions:
    """The job options from the command line; a value the core would refuse
    is a usage error naming its option."""
    from ondra.jobs import FileOptions, OptionError

    try:
        return FileOptions(block_size=args.block_size, workers=args.workers, subtype=args.subtype,
                           overwrite=args.overwrite, tail_seconds=args.tail)
    except OptionError as err:
        flag = {"tail_seconds": "tail"}.get(err.name, err.name).replace("_", "-")
        raise UsageError(f"--{flag} {err.text}") from None


def check_plot(args: argparse.Namespace) -> Path | None:
    """The --plot file: a format matplotlib writes, and (without --overwrite)
    not an existing file."""
    if not args.plot:
        return None
    plot = Path(args.plot)
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise UsageError("--plot needs matplotlib: pip install 'ondra[plot]'") from None
    kinds = FigureCanvasBase.get_supported_filetypes()
    if plot.suffix.lower().lstrip(".") not in kinds:
        raise UsageError(f"unknown plot format for {plot} (use .png, .pdf or .svg)")
    if not args.overwrite and plot.exists():
        raise UsageError(f"plot {plot} exists (pass --overwrite to replace it)")
    return plot


def check_folders_writable(paths: list[Path]) -> None:
    """Creates (and removes) a temporary file in every output folder, which
    is the only sure test: permissions, ACLs, read-only mounts."""
    from ondra.audio import OutputError, OutputFile

    for folder in dict.fromkeys(p.parent for p in paths):
        try:
            with OutputFile(folder / "ondra", overwrite=False):
                pass
        except OutputError as err:
            raise UsageError(str(err)) from None


class Interrupts:
    """While active, SIGINT and SIGTERM set `event` instead of stopping the
    interpreter mid-write, so jobs wind down and remove their temporary
    files; exit_code is then 130 or 143 (128 + the signal)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signum = 0
        self.previous: dict[int, Any] = {}

    def _handle(self, signum: int, frame: Any) -> None:
        self.signum = self.signum or signum
        self.event.set()

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():  # only there can handlers be set
            for sig in self.SIGNALS:
                self.previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)

    @property
    def exit_code(self) -> int:
        return 128 + (self.signum or signal.SIGINT)

    def report(self) -> int:
        word = "terminated" if self.signum == signal.SIGTERM else "interrupted"
        print(f"ondra: {word}; no output was left half-written", file=sys.stderr)
        return self.exit_code


def show_warnings_as_lines() -> None:
    """Warnings (e.g. a file shorter than its header says) as one line each,
    above the progress bar."""
    import warnings

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        from tqdm import tqdm

        tqdm.write(f"ondra: warning: {message}", file=sys.stderr)

    warnings.showwarning = show
    warnings.simplefilter("always", UserWarning)


def read_first_channel(path: Path) -> np.ndarray:
    """Channel 0 of a file as float32 (frames, 1), read in chunks so that only
    the one channel is held."""
    import numpy as np
    import soundfile as sf

    with sf.SoundFile(str(path)) as f:
        parts = [block[:, :1].copy() for block in f.blocks(blocksize=1 << 16, dtype="float32", always_2d=True)]
    return np.concatenate(parts) if parts else np.zeros((0, 1), np.float32)


def write_plot(job: Job, plot: Path, chain: list[Spec], sample_rate: int, overwrite: bool) -> None:
    from ondra.plot import plot_before_after

    plot_before_after(read_first_channel(job.source), read_first_channel(job.target), sample_rate, plot,
                      f"{job.source.name}: {describe_chain(chain)}", overwrite=overwrite)


def command_process(args: argparse.Namespace, chain: list[Spec]) -> int:
    from ondra.audio import AudioError, OutputError
    from ondra.jobs import plan_file

    for warning in validate_chain(chain):
        print(f"ondra: warning: {warning}", file=sys.stderr)
    files, saw_folder = collect_inputs(args.inputs)
    to_folder = len(files) > 1 or saw_folder or names_a_folder(args.output)
    output = Path(args.output)
    if args.plot and to_folder:
        raise UsageError("--plot works with a single input file")
    options = file_options(args)
    jobs = plan_jobs(files, output, to_folder, args.overwrite)
    plot = check_plot(args)

    # Everything that can be checked before audio is read: the sources'
    # headers against the outputs' formats, then the output folders.
    plans: dict[Path, FilePlan] = {}
    failures: list[tuple[Job, BaseException]] = []
    for job in jobs:
        try:
            plans[job.source] = plan_file(job.source, job.target, options)
        except OutputError as err:
            raise UsageError(str(err)) from None
        except AudioError as err:
            if not to_folder:
                raise
            failures.append((job, err))
    if to_folder:
        try:
            output.mkdir(parents=True, exist_ok=True)
        except OSError as err:
            raise UsageError(f"cannot create output folder {output}: {err.strerror or err}") from None
    check_folders_writable([job.target for job in jobs] + ([plot] if plot else []))
    show_warnings_as_lines()

    with Interrupts() as interrupts:
        if not to_folder:
            return run_single(jobs[0], plans[jobs[0].source], chain, options, args, plot, interrupts)
        return run_batch([j for j in jobs if j.source in plans], plans, failures, chain, options, args, output,
                         interrupts)


class QuietBar:
    """What the jobs need of a progress bar, for -q (tqdm is not even imported)."""

    def __enter__(self) -> QuietBar:
        return self

    def __exit__(self, *exc: object) -> None:
        pass

    def update(self, frames: int) -> None:
        pass

    def set_description(self, text: str) -> None:
        pass

    def close(self) -> None:
        pass

    def write(self, text: str, file: Any = None) -> None:
        print(text, file=file or sys.stderr)


def progress_bar(quiet: bool, **options: Any) -> Any:
    """A bar counting frames on stderr, or a QuietBar."""
    if quiet:
        return QuietBar()
    from tqdm import tqdm

    return tqdm(unit="frame", unit_scale=True, file=sys.stderr, **options)


def run_single(job: Job, plan: FilePlan, chain: list[Spec], options: FileOptions, args: argparse.Namespace,
               plot: Path | None, interrupts: Interrupts) -> int:
    from ondra.jobs import Cancelled, process_file

    written = 0
    with progress_bar(args.quiet, total=plan.total_frames, leave=False) as bar:
        def progress(frames: int) -> None:
            nonlocal written
            written += frames
            bar.update(frames)

        try:
            process_file(job.source, job.target, chain, options, on_frames=progress, cancel=interrupts.event)
        except Cancelled:
            bar.close()
            return interrupts.report()
    if plot is not None:
        write_plot(job, plot, chain, plan.sample_rate, args.overwrite)
    print(f"{job.source} -> {job.target} ({written} frames x {plan.channels} ch at {plan.sample_rate} Hz)",
          file=sys.stderr if args.quiet else sys.stdout)
    return EXIT_OK


def run_batch(jobs: list[Job], plans: dict[Path, FilePlan], failures: list[tuple[Job, BaseException]],
              chain: list[Spec], options: FileOptions, args: argparse.Namespace, output: Path,
              interrupts: Interrupts) -> int:
    """One file per pool thread; the core and libsndfile release the
    interpreter lock, so the threads really run in parallel. One progress bar
    counts frames, its label files."""
    from ondra.jobs import Cancelled, process_file

    count = len(jobs) + len(failures)
    start = time.perf_counter()
    lock = threading.Lock()
    finished = 0
    with progress_bar(args.quiet, total=sum(plans[j.source].total_frames for j in jobs),
                      desc=f"0/{count} files") as bar:
        def progress(frames: int) -> None:
            with lock:
                bar.update(frames)

        for job, err in failures:
            bar.write(f"ondra: error: {err}", file=sys.stderr)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs or min(len(jobs), os.cpu_count() or 1)
                                                     or 1)
        with pool:
            futures = {pool.submit(process_file, job.source, job.target, chain, options, on_frames=progress,
                                   cancel=interrupts.event): job for job in jobs}
            pending = set(futures)
            while pending:
                done, pending = concurrent.futures.wait(pending, timeout=0.1,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
                if interrupts.event.is_set():
                    for future in pending:
                        future.cancel()
                for future in done:
                    if future.cancelled():
                        continue
                    try:
                        future.result()
                    except Cancelled:
                        continue
                    except Exception as err:  # one bad file must not stop the batch
                        failures.append((futures[future], err))
                        bar.write(f"ondra: error: {err}", file=sys.stderr)
                        continue
                    finished += 1
                    with lock:
                        bar.set_description(f"{finished}/{count} files")
    if interrupts.event.is_set():
        print(f"processed {finished} of {count} files into {output} before stopping")
        return interrupts.report()
    print(f"processed {finished} of {count} files into {output} in {time.perf_counter() - start:.1f} s"
          + (f"; {len(failures)} failed" if failures else ""))
    return EXIT_FAILURE if failures else EXIT_OK


# --- effects ------------------------------------------------------------------

def command_effects(args: argparse.Namespace) -> int:
    names = list(TYPE_NAMES)
    if args.type:
        if args.type not in TYPE_NAMES:
            import difflib

            hint = difflib.get_close_matches(args.type, TYPE_NAMES, n=1)
            raise UsageError(f"unknown effect type {args.type!r}" + (f" (did you mean {hint[0]!r}?)" if hint else "")
                             + f"; valid types: {', '.join(TYPE_NAMES)}")
        names = [args.type]
    for name in names:
        info = EFFECTS.get(name)
        status = "" if is_available(name) else "  [not in this build]"
        print(f"{name}{status}" + (f" - {info.summary}" if info else ""))
        for p in info.params if info else ():
            default = f"{p.default}" + (f" {p.unit}" if p.unit else "")
            kind = "integer" if p.integer else "number"
            clamp = f"; {p.clamp}" if p.clamp and p.clamp != "none" else ""
            print(f"    {p.name:<16} {kind}, default {default}{clamp}")
    return EXIT_OK


# --- entry point ----------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="ondra", description="Process audio files through Ondra effect chains.")
    parser.add_argument("--debug", action="store_true", help="show tracebacks on errors")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser(
        "process", help="run audio files through an effect chain",
        description="Run audio files through an effect chain. The chain is built from --chain FILE "
        "(a JSON list of effect objects) and -e TYPE key=value ... options, in command-line order.",
        epilog="example: ondra process in.wav -o out.wav -e highpass frequency_hz=80 -e compressor ratio=3",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="audio files or folders")
    p.add_argument("-o", "--output", required=True,
                   help="output file, or folder (several inputs, or a name ending in /)")
    p.add_argument("--subtype", help="output sample format, e.g. PCM_16, PCM_24, FLOAT (default: the input's)")
    p.add_argument("--block-size", type=int, default=2048, help="frames per processing block (default 2048)")
    p.add_argument("--workers", type=int, default=1,
                   help="threads per effect (default 1: reading and writing run on threads of their own, "
                        "and a batch runs files in parallel)")
    p.add_argument("--jobs", type=int, default=None, help="files processed at once in a batch (default: cores)")
    p.add_argument("--overwrite", action="store_true",
                   help="allow replacing existing files, inputs included (a replaced file keeps its mode)")
    p.add_argument("--tail", type=float, default=0.0, metavar="SECONDS",
                   help="append SECONDS of the chain's ring-out (delay and filter tails) to each output "
                        "(default 0: the output keeps the input's length)")
    p.add_argument("--plot", metavar="PNG", help="write a before/after plot (needs matplotlib)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--chain", metavar="CHAIN.json", help="JSON list of effect specs (repeatable)")
    p.add_argument("-e", "--effect", nargs="+", metavar="TYPE key=value", help="add an effect (repeatable)")

    e = sub.add_parser("effects", help="list the effect types and their keys")
    e.add_argument("type", nargs="?", help="show one type only")

    d = sub.add_parser("demo", help="synthesize a test signal and run it through a showcase chain")
    d.add_argument("--out-dir", default="demo-out", help="folder for demo-in.wav, demo-out.wav, demo-plot.png")
    d.add_argument("--no-plot", action="store_true", help="skip the plot")
    return parser


def _check_non_negative(args: argparse.Namespace) -> None:
    for name in ("block_size", "workers", "jobs"):
        value = getattr(args, name, None)
        if value is not None and value < 0:
            raise UsageError(f"--{name.replace('_', '-')} must not be negative")


def dispatch(argv: list[str]) -> int:
    rest, sources = extract_chain_options(argv)
    parser = build_parser()
    args, extras = parser.parse_known_args(rest)
    # Inputs may also come after options (ondra process -o out a.wav -e gain b.wav).
    unknown = [x for x in extras if x.startswith("-")]
    if unknown or (extras and args.command != "process"):
        parser.error(f"unrecognized arguments: {' '.join(unknown or extras)}")
    if extras:
        args.inputs.extend(extras)
    _check_non_negative(args)
    if args.command == "process":
        return command_process(args, build_chain(sources))
    if sources:
        raise UsageError("--chain and -e belong to the process command")
    if args.command == "effects":
        return command_effects(args)
    from ondra.audio import OutputError
    from ondra.demo import run_demo

    try:
        run_demo(Path(args.out_dir), plot=not args.no_plot)
    except OutputError as err:
        raise UsageError(str(err)) from None
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    debug = "--debug" in argv
    try:
        return dispatch(argv)
    except (UsageError, ChainError) as err:
        if debug:
            traceback.print_exc()
        print(f"ondra: error: {err}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("ondra: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        if debug:
            traceback.print_exc()
        print("ondra: error: not enough memory for this command", file=sys.stderr)
        return EXIT_FAILURE
    except Exception as err:
        if debug:
            traceback.print_exc()
        print(f"ondra: error: {err}", file=sys.stderr)
        return EXIT_FAILURE
