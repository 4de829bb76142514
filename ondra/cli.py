"""The ``ondra`` command: process audio files through an effect chain,
measure files, list the effect types, run the demo. Argument parsing and
printing only: the chain is read by ondra.chain, the options are checked by
ondra.options, and the work is ondra.job's (one file), ondra.batch's
(several) or ondra.measuring's (measure)."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import re
import signal
import sys
import threading
import time
import traceback
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from typing import TYPE_CHECKING

from ondra._version import __version__
from ondra.options import DASK_TIMEOUT, DEFAULT_NAME, FORMATS, PIPE, TAIL_AUTO, BatchError, Options, OptionError

if TYPE_CHECKING:
    from ondra.batch import FileResult
    from ondra.catalog import Param
    from ondra.chain import Chain, EffectLike
    from ondra.job import FilePlan
    from ondra.measuring import FileLevels

# Only what every command needs is imported here: the rest (NumPy, soundfile,
# the native modules) when a command first uses it, so that `ondra --version`
# answers at once and a signal at start-up finds the handlers set.

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    """A problem with the command line, found before any audio is read."""


# --- the chain options, which keep their command-line order ------------------

def extract_chain_options(argv: list[str]) -> tuple[list[str], list[tuple[str, Any]]]:
    """Pulls ``--chain CHAIN`` and ``-e TYPE key=value ...`` out of argv, in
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
                    raise UsageError("--chain needs a JSON file (or JSON text)")
                sources.append(("chain", argv[i + 1]))
                i += 2
            else:
                sources.append(("chain", token.split("=", 1)[1]))
                i += 1
            continue
        rest.append(token)
        i += 1
    return rest, sources


def parse_value(text: str) -> int | float | str:
    """'2' -> 2, '-6.5' -> -6.5, 'inf' -> inf; anything else stays text (and is
    reported by the checker)."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def effect_from_tokens(tokens: list[str]) -> dict[str, Any]:
    """['compressor', 'ratio=4', 'threshold_db=-20'] -> a spec dict."""
    from ondra.chain import audio_keys

    spec: dict[str, Any] = {"type": tokens[0]}
    paths = audio_keys(tokens[0])  # their values are file names, even '100' or 'inf'
    for token in tokens[1:]:
        key, sep, value = token.partition("=")
        if not sep or not key:
            raise UsageError(f"-e {tokens[0]}: expected key=value, got {token!r}")
        if key in spec:
            raise UsageError(f"-e {tokens[0]}: {key} given twice ({key}={spec[key]} and {token})")
        spec[key] = value if key in paths else parse_value(value)
    return spec


def build_chain(sources: list[tuple[str, Any]], *, lenient: bool) -> Chain:
    """The chain of the -e and --chain options, in their order, checked as
    ondra.Chain checks any chain; its problems are usage errors."""
    from ondra.chain import as_chain, chain_items, check_audio_files
    from ondra.effect import UnknownKeyError

    items: list[EffectLike] = []
    try:
        for kind, value in sources:
            items.extend(chain_items(value) if kind == "chain" else [effect_from_tokens(value)])
        chain = as_chain(items, lenient=lenient)
        check_audio_files(chain)  # an impulse response that cannot be read stops the command here
        return chain
    except UnknownKeyError as err:
        raise UsageError(f"{err} (--lenient ignores it with a warning)") from None
    except (TypeError, ValueError, OSError) as err:
        raise UsageError(str(err)) from None


# --- process ------------------------------------------------------------------

@dataclass
class Job:
    source: Path
    target: Path


def single_input(inputs: list[str]) -> Path:
    """The one input file of the single-file path (folders, several inputs
    and pipes go to the batch runner)."""
    path = Path(inputs[0])
    if not path.is_file():
        raise UsageError(f"input not found: {path}")
    return path


def names_a_folder(output: str) -> bool:
    """-o out/ (with a trailing separator) names a folder, existing or not."""
    return output.endswith("/") or output.endswith(os.sep) or bool(os.altsep and output.endswith(os.altsep))


def plan_single(source: Path, output: Path, overwrite: bool) -> Job:
    """The job of one file: `output` names the file, or an existing folder to
    write the source's name into."""
    job = Job(source, output / source.name if output.is_dir() else output)
    if not overwrite:
        if job.target.resolve() == source.resolve():
            raise UsageError(f"refusing to overwrite input file {job.target} (pass --overwrite to allow it)")
        if job.target.exists():
            raise UsageError(f"output {job.target} exists (pass --overwrite to replace it)")
    return job


# The option of each Options field, where it is not --field-name.
FLAGS = {"tail_seconds": "--tail", "normalize_peak_db": "--normalize-peak", "dither": "--no-dither",
         "trim_silence_db": "--trim-silence", "fade_in_s": "--fade-in", "fade_out_s": "--fade-out",
         "true_peak_db": "--true-peak"}
# What `ondra measure` prints per file: the figures of ondra.Levels, as (key, header, unit, decimals).
MEASURE_COLUMNS = (("integrated_lufs", "integrated", "LUFS", 1), ("loudness_range_lu", "range", "LU", 1),
                   ("true_peak_dbtp", "true peak", "dBTP", 2), ("sample_peak_dbfs", "sample peak", "dBFS", 2),
                   ("max_momentary_lufs", "max momentary", "LUFS", 1),
                   ("max_short_term_lufs", "max short-term", "LUFS", 1))


def tail_value(text: str) -> float | str:
    """--tail: seconds, or 'auto' (the chain's ring-out); Options checks the number."""
    if text.strip().lower() == TAIL_AUTO:
        return TAIL_AUTO
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected seconds or {TAIL_AUTO!r}, got {text!r}") from None


def options_from_args(args: argparse.Namespace, chain: Chain) -> Options:
    """The one options object of the command line, checked with the chain; a
    value Options refuses is a usage error naming its command-line option."""
    try:
        options = Options(block_size=args.block_size, workers=args.workers, subtype=args.subtype,
                       overwrite=args.overwrite, tail_seconds=args.tail, normalize_lufs=args.normalize_lufs,
                       normalize_peak_db=args.normalize_peak, dither=not args.no_dither,
                       recursive=args.recursive, name=args.name, format=args.format,
                       skip_existing=args.skip_existing, jobs=args.jobs,
                       plot=Path(args.plot) if args.plot else None, bitrate=args.bitrate, quality=args.quality,
                       compression_level=args.compression_level,
                       trim=args.trim, trim_silence_db=args.trim_silence, pad=args.pad, channels=args.channels,
                       mix=args.mix, fade_in_s=args.fade_in, fade_out_s=args.fade_out, fade_shape=args.fade_shape,
                       speed=args.speed, rate=args.rate, true_peak_db=args.true_peak)
        options.check_for_chain(effect.type_name for effect in chain)
        return options
    except OptionError as err:
        flags = [FLAGS.get(name, "--" + name.replace("_", "-")) for name in err.names]
        raise UsageError(f"{' and '.join(flags)} {err.text}") from None


def check_plot(plot: Path | None, overwrite: bool) -> Path | None:
    """The --plot file of one input: a format matplotlib writes, and (without
    --overwrite) not an existing file."""
    if plot is None:
        return None
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise UsageError("--plot needs matplotlib: pip install 'ondra[plot]'") from None
    if plot.suffix.lower().lstrip(".") not in FigureCanvasBase.get_supported_filetypes():
        raise UsageError(f"unknown plot format for {plot} (use .png, .pdf or .svg)")
    if not overwrite and plot.exists():
        raise UsageError(f"plot {plot} exists (pass --overwrite to replace it)")
    return plot


def check_folders_writable(paths: list[Path]) -> None:
    """A temporary file can be made in every output folder."""
    from ondra.audiofile import OutputError, check_folder_writable, folder_of

    for folder in dict.fromkeys(folder_of(p) for p in paths):
        try:
            check_folder_writable(folder)
        except OutputError as err:
            raise UsageError(str(err)) from None


class Interrupted(KeyboardInterrupt):
    """SIGINT, SIGTERM or SIGHUP arrived during a phase that does not poll
    for it (start-up, checks, plotting): raised where the program stands, so
    temporary files are removed on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Interrupts:
    """SIGINT, SIGTERM and SIGHUP for the whole command: the first sets
    `event`; inside polling() that is all (the jobs look at the event, wind
    down and remove their temporary files), elsewhere the handler also raises
    Interrupted. exit_code is then 130, 143 or 129 (128 + the signal)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signum = 0
        self.previous: dict[int, Any] = {}
        self.polled = False

    def _handle(self, signum: int, frame: Any) -> None:
        first = not self.event.is_set()
        self.signum = self.signum or signum
        self.event.set()
        if first and not self.polled:
            raise Interrupted(self.signum)

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():  # only there can handlers be set
            for sig in self.SIGNALS:
                self.previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)

    @contextlib.contextmanager
    def polling(self) -> Iterator[threading.Event]:
        """A phase whose work looks at the event itself (the jobs): signals
        only set it."""
        self.polled = True
        try:
            yield self.event
        finally:
            self.polled = False

    @property
    def exit_code(self) -> int:
        return 128 + (self.signum or signal.SIGINT)

    def report(self) -> int:
        word = {signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}.get(signal.Signals(self.exit_code - 128),
                                                                           "interrupted")
        say(f"ondra: {word}; no output was left half-written")
        return self.exit_code


def say(text: str, file: Any = None) -> None:
    """A line on stderr (or `file`) that may find it closed (a terminal hung
    up, a pipe whose reader left): then it is dropped."""
    with contextlib.suppress(OSError, ValueError):
        print(text, file=file or sys.stderr, flush=True)


# Lines libmpg123 (libsndfile's MP3 decoder) prints itself to file
# descriptor 2 while it decodes damaged data; the job reports the damage.
_DECODER_LINES = (b"Note: ", b"Warning: ", b"[src/libmpg123/")


@contextlib.contextmanager
def decoder_prints_dropped(active: bool) -> Iterator[None]:
    """While the block runs, file descriptor 2 goes through a thread that
    drops the decoder's own lines and passes everything else on at once."""
    if not active:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)

    def forward() -> None:
        pending = b""
        with contextlib.suppress(OSError):
            while data := os.read(read_end, 1 << 16):
                pending += data
                *lines, pending = re.split(rb"(?<=[\n\r])", pending)
                if pending and not any(p.startswith(pending[:len(p)]) or pending.startswith(p)
                                       for p in _DECODER_LINES):
                    lines.append(pending)  # cannot become a decoder's line: shown now
                    pending = b""
                for line in lines:
                    if not line.startswith(_DECODER_LINES):
                        os.write(saved, line)
            if pending and not pending.startswith(_DECODER_LINES):
                os.write(saved, pending)

    thread = threading.Thread(target=forward, name="ondra-stderr", daemon=True)
    thread.start()
    try:
        yield
    finally:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.flush()
        os.dup2(saved, 2)  # the pipe's last writer in this process is gone: the thread sees its end
        thread.join(timeout=1.0)  # (longer only if a child process still holds the pipe)
        os.close(saved)
        if not thread.is_alive():
            os.close(read_end)


def show_warnings_as_lines(quiet: bool) -> None:
    """Warnings (a value the core clamps, a file shorter than its header
    says) as one line each; above the progress bar unless `quiet`."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        text = f"ondra: warning: {message}"
        if quiet:
            print(text, file=sys.stderr)
            return
        from tqdm import tqdm

        tqdm.write(text, file=sys.stderr)

    warnings.showwarning = show
    warnings.simplefilter("always", UserWarning)


def check_inputs_exist(inputs: list[str]) -> None:
    """Every input names an existing file or folder (or is `-`); a number
    among them is most likely an effect's value written without its key."""
    for name in inputs:
        if name != PIPE and not os.path.exists(name):
            hint = " (an effect's value? write it as key=value, e.g. -e highpass frequency_hz=80)" \
                if isinstance(parse_value(name), (int, float)) else ""
            raise UsageError(f"input not found: {name}{hint}")


def command_process(args: argparse.Namespace, chain: Chain, interrupts: Interrupts) -> int:
    from ondra.audiofile import OutputError
    from ondra.job import plan_file

    check_inputs_exist(args.inputs)
    options = options_from_args(args, chain)
    if wants_batch(args) or names_a_folder(args.output):
        return run_batch(args, chain, options, interrupts)
    job = plan_single(single_input(args.inputs), Path(args.output), options.overwrite)
    plot = check_plot(options.plot, options.overwrite)
    # Everything that can be checked before audio is read: the source's
    # header against the output's format, then the output folder.
    try:
        plan = plan_file(job.source, job.target, options)
    except OutputError as err:
        raise UsageError(str(err)) from None
    check_folders_writable([job.target] + ([plot] if plot else []))
    return run_single(job, plan, chain, options, args, plot, interrupts)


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


def run_single(job: Job, plan: FilePlan, chain: Chain, options: Options, args: argparse.Namespace,
               plot: Path | None, interrupts: Interrupts) -> int:
    from ondra.job import Cancelled, process_file
    from ondra.plot import plot_before_after, read_first_channel

    written = 0
    with progress_bar(args.quiet, total=plan.total_frames, leave=False) as bar:
        def progress(frames: int) -> None:
            nonlocal written
            written += frames
            bar.update(frames)

        try:
            with interrupts.polling() as cancel:
                if plot is not None:  # what plotting imports, loaded where a signal cannot land inside an import
                    for name in PLOT_MODULES:
                        importlib.import_module(name)
                process_file(job.source, job.target, chain, options, on_frames=progress, cancel=cancel)
        except Cancelled:
            bar.close()
            return interrupts.report()
    if interrupts.event.is_set():  # a signal after the output was put in place, before the plot
        return interrupts.report()
    if plot is not None:
        plot_before_after(read_first_channel(job.source), read_first_channel(job.target), plan.sample_rate, plot,
                          f"{job.source.name}: {chain.describe()}", overwrite=options.overwrite)
    print(f"{job.source} -> {job.target} ({written} frames x {plan.out_channels} ch at {plan.out_rate} Hz)",
          file=sys.stderr if args.quiet else sys.stdout)
    return EXIT_OK


def run_batch(args: argparse.Namespace, chain: Chain, options: Options, interrupts: Interrupts) -> int:
    """A batch (several files, a folder, a pipe or a batch option) through
    ondra.batch.process_files, on local threads or a Dask cluster; the core
    and libsndfile release the interpreter lock, so local threads really run
    in parallel. One progress bar counts frames, its label files. Exit 0
    when every file was written or skipped, 1 when one failed or was not
    processed (a lost Dask scheduler), 130/143/129 on SIGINT/SIGTERM/SIGHUP."""
    from ondra.batch import dask_executor, process_files

    to_pipe = args.output == PIPE
    if options.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'ondra[plot]'") from None
    start = time.perf_counter()
    lock = threading.Lock()
    count = finished = 0
    with interrupts.polling(), progress_bar(args.quiet or to_pipe, desc="files") as bar, \
            (dask_executor(args.dask, args.dask_timeout) if args.dask else contextlib.nullcontext()) as executor:

        def planned(files: int, frames: int) -> None:
            nonlocal count
            count = files
            with lock:
                bar.total = frames
                bar.set_description(f"0/{files} files")

        def on_frames(frames: int) -> None:
            with lock:
                bar.update(frames)

        def show(result: FileResult) -> None:
            nonlocal finished
            for warning in result.warnings:
                bar.write(f"ondra: warning: {warning}", file=sys.stderr)
            if result.status == "failed":
                bar.write(f"ondra: error: {result.source}: {result.reason}", file=sys.stderr)
            elif result.status == "done":
                finished += 1
                with lock:
                    bar.set_description(f"{finished}/{count} files")

        summary = process_files(args.inputs, args.output, chain, options, executor=executor, progress=show,
                                planned=planned, on_frames=on_frames, cancel=interrupts.event)
    report = sys.stderr if to_pipe else sys.stdout
    if interrupts.event.is_set():
        say(f"processed {len(summary.done)} of {summary.total} files into {args.output} before stopping"
            + summary.counts()
            + ("; files Dask workers had begun are finished by them and may appear after this" if args.dask
               else ""), file=report)
        return interrupts.report()
    print(f"processed {len(summary.done)} of {summary.total} files into {args.output} "
          f"in {time.perf_counter() - start:.1f} s{summary.counts()}", file=report)
    if summary.lost:
        print(f"ondra: error: {len(summary.lost)} files lost with "
              + ("the Dask scheduler" if args.dask else "the executor")
              + " (some may yet be written by workers still running; rerun with --skip-existing)", file=sys.stderr)
    return EXIT_FAILURE if summary.unfinished else EXIT_OK


def wants_batch(args: argparse.Namespace) -> bool:
    """Whether the command line asks for the batch runner rather than the
    single-file path: several inputs, a folder, a pipe or a batch option."""
    return bool(len(args.inputs) > 1 or any(Path(i).is_dir() for i in args.inputs) or args.dask
                or PIPE in args.inputs or args.output == PIPE or args.recursive or args.format
                or args.skip_existing or args.name != DEFAULT_NAME)


# --- measure ------------------------------------------------------------------

def measure_header() -> list[str]:
    widths = [max(len(name), len(unit)) for _key, name, unit, _digits in MEASURE_COLUMNS]
    return ["  ".join(f"{name:>{w}}" for (_k, name, _u, _d), w in zip(MEASURE_COLUMNS, widths)) + "  file",
            "  ".join(f"{unit:>{w}}" for (_k, _n, unit, _d), w in zip(MEASURE_COLUMNS, widths))]


def measure_row(result: FileLevels) -> str:
    assert result.levels is not None
    cells = []
    for key, name, unit, digits in MEASURE_COLUMNS:
        value = getattr(result.levels, key)
        cells.append(f"{value:>{max(len(name), len(unit))}.{digits}f}")
    return "  ".join(cells) + f"  {result.path}"


def command_measure(args: argparse.Namespace, interrupts: Interrupts) -> int:
    """The figures of ondra.Levels per file, as a table or JSON lines, in the
    order of the inputs; unreadable files are reported and the rest go on
    (exit 1 at the end)."""
    from ondra.batch import expand_inputs
    from ondra.measuring import Cancelled as MeasureCancelled
    from ondra.measuring import header_frames, measure_files

    if args.jobs is not None and args.jobs < 0:
        raise UsageError(f"--jobs must be a whole number from 0 up, not {args.jobs}")
    files = [path for path, _relative in expand_inputs(args.inputs, args.recursive)]
    failed = 0
    with interrupts.polling() as cancel, progress_bar(args.quiet, desc=f"0/{len(files)} files") as bar:
        if not args.quiet:
            bar.total = sum(header_frames(path) for path in files)
        lock = threading.Lock()

        def on_frames(frames: int) -> None:
            with lock:
                bar.update(frames)

        if not args.json:
            for line in measure_header():
                bar.write(line, file=sys.stdout)
        try:
            for count, result in enumerate(measure_files(files, jobs=args.jobs, on_frames=on_frames,
                                                         cancel=cancel), 1):
                if result.levels is None:
                    failed += 1
                    bar.write(f"ondra: error: {result.error}", file=sys.stderr)
                else:
                    bar.write(json.dumps(result.record()) if args.json else measure_row(result), file=sys.stdout)
                with lock:
                    bar.set_description(f"{count}/{len(files)} files")
        except MeasureCancelled:
            bar.close()
            return interrupts.report()
    return EXIT_FAILURE if failed else EXIT_OK


# --- effects ------------------------------------------------------------------

def key_record(p: Param) -> dict[str, Any]:
    """A key of the catalogue as the JSON listing shows it: the clamp in
    words and as numbers, and the range outside which values are refused."""
    return {"name": p.name, "kind": p.kind, "integer": p.integer, "default": p.default, "unit": p.unit,
            "clamp": p.clamp_text(), "low": p.low, "high": p.high, "high_per_rate": p.high_per_rate,
            "low_samples": p.low_samples, "absolute": p.absolute, "rounds": p.rounds, "note": p.note,
            "refuse_below": p.refuse_below, "refuse_above": p.refuse_above}


def catalogue_json(names: list[str]) -> str:
    """The catalogue of `names` as JSON: per type its family, summary, whether
    this build has it, and its keys."""
    from ondra.catalog import EFFECTS, is_available

    return json.dumps([
        {"type": name, "family": EFFECTS[name].family, "summary": EFFECTS[name].summary,
         "available": is_available(name), "keys": [key_record(p) for p in EFFECTS[name].params]}
        for name in names if name in EFFECTS
    ], indent=2)


def command_effects(args: argparse.Namespace) -> int:
    from ondra.catalog import EFFECTS, TYPE_NAMES
    from ondra.effect import unknown_type

    names = list(TYPE_NAMES)
    if args.type:
        if args.type not in TYPE_NAMES:
            raise UsageError(str(unknown_type(args.type)))
        names = [args.type]
    if args.json:
        print(catalogue_json(names))
        return EXIT_OK
    for name in names:
        info = EFFECTS[name]
        print(f"{name} - {info.summary}")
        for p in info.params:
            default = f"{p.default}" + (f" {p.unit}" if p.unit else "")
            clamp = p.clamp_text()
            print(f"    {p.name:<16} {p.kind}, default {default}" + ("" if clamp == "none" else f"; {clamp}"))
    return EXIT_OK


# --- entry point ----------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="ondra", description="Process audio files through Ondra effect chains.")
    parser.add_argument("--debug", action="store_true", help="show tracebacks on errors")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser(
        "process", help="run audio files through an effect chain",
        description="Run audio files through an effect chain. The chain is built from --chain CHAIN "
        "(a JSON file holding a list of effect objects, or one effect object, or that JSON as text) and -e TYPE key=value ... "
        "options, in command-line order.",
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
    p.add_argument("--tail", type=tail_value, default=0.0, metavar="SECONDS|auto",
                   help="append SECONDS of the chain's ring-out (delay and filter tails) to each output, or "
                        "'auto': ring out until the output stays below -96 dBFS, at most for the ring the "
                        "effects declare (reverb, convolution, delays); default 0: the input's length")
    p.add_argument("--plot", metavar="PNG", help="write a before/after plot (needs matplotlib); "
                   "for a batch a folder, one plot per file")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--chain", metavar="CHAIN", help="JSON file (or JSON text) of effect specs (repeatable)")
    p.add_argument("-e", "--effect", nargs="+", metavar="TYPE key=value", help="add an effect (repeatable)")
    p.add_argument("--lenient", action="store_true",
                   help="warn about keys an effect does not use instead of refusing the chain")
    g = p.add_argument_group("batches")
    g.add_argument("--recursive", action="store_true", help="walk input folders; mirror their tree under -o")
    g.add_argument("--skip-existing", action="store_true",
                   help="skip files whose output exists (resumes an interrupted batch)")
    g.add_argument("--name", default=DEFAULT_NAME, metavar="TEMPLATE",
                   help="output file name from {stem}, {ext}, {parent} (default {stem}.{ext})")
    g.add_argument("--format", choices=FORMATS, help="output format (default: the input's)")
    g.add_argument("--dask", metavar="ADDRESS",
                   help="run the files on a Dask cluster: a scheduler address, or local[:N] worker processes")
    g.add_argument("--dask-timeout", type=float, default=DASK_TIMEOUT, metavar="SECONDS",
                   help=f"give up when the scheduler does not answer, or has no worker, within SECONDS "
                        f"(default {DASK_TIMEOUT:g})")
    g = p.add_argument_group(
        "edits", "applied in this order around the chain: trim, trim-silence, pad -> channels/mix -> the chain "
        "(at the input's rate) -> fades -> speed and rate -> output levels; positions are seconds, or frames "
        "with an s suffix (4410s)")
    g.add_argument("--trim", metavar="START:END",
                   help="keep START to END of the input (either may be empty; negative counts from the end: "
                        "a negative START is written --trim=-2:)")
    g.add_argument("--trim-silence", type=float, metavar="DB",
                   help="cut leading and trailing audio at or below DB dBFS, keeping 20 ms beside it")
    g.add_argument("--pad", metavar="START:END", help="add START of silence before the input and END after it")
    g.add_argument("--channels", type=int, metavar="N",
                   help="output channels: 2 -> 1 averages, 1 -> N copies, 5.1 and 7.1 -> 2 by ITU-R BS.775")
    g.add_argument("--mix", metavar="MATRIX",
                   help="output channels as weighted sums of the input's: rows (output channels) separated by ';', "
                        "one weight per input channel separated by ',', e.g. '0.5,0.5' or '1,0;0,1;0.5,0.5'")
    g.add_argument("--fade-in", type=float, default=0.0, metavar="SECONDS", help="fade in over the first SECONDS")
    g.add_argument("--fade-out", type=float, default=0.0, metavar="SECONDS",
                   help="fade out over the last SECONDS (ending at the output's last frame, tail included)")
    g.add_argument("--fade-shape", default="linear", choices=("linear", "sine", "log"),
                   help="the fades' curve (default linear)")
    g.add_argument("--speed", type=float, default=1.0, metavar="FACTOR",
                   help="play FACTOR times faster (0.9 slower), pitch with it; the rate stays")
    g.add_argument("--rate", type=int, metavar="HZ", help="resample the output to HZ (default: the input's rate)")
    g = p.add_argument_group("output levels")
    g.add_argument("--normalize-lufs", type=float, metavar="LUFS",
                   help="bring each output to this integrated loudness (ITU-R BS.1770-4), by a gain after the "
                        "chain; the chain runs twice (measure, then write)")
    g.add_argument("--normalize-peak", type=float, metavar="DB",
                   help="bring each output's sample peak to DB dBFS, by a gain after the chain (runs it twice)")
    g.add_argument("--true-peak", type=float, metavar="DB",
                   help="hold each output's true peak at or below DB dBTP (-60 to 0) with a final true-peak "
                        "limiter after the normalisation gain; with --normalize-lufs the gain is corrected for "
                        "the loudness the limiter takes away (a few measuring passes)")
    g.add_argument("--no-dither", action="store_true",
                   help="no TPDF dither when the output has 16 bits or fewer and fewer than the source")
    g = p.add_argument_group("coded outputs (default: MP3 variable bitrate at quality 4, Vorbis quality 4, "
                             "FLAC level 5)")
    g.add_argument("--bitrate", type=int, metavar="KBPS",
                   help="MP3 at this constant bitrate (32-320 kbps at 32 kHz and above)")
    g.add_argument("--quality", type=float, metavar="Q",
                   help="MP3 variable bitrate quality 0 (best) to 9; Ogg Vorbis quality 0 to 10 (best)")
    g.add_argument("--compression-level", type=int, metavar="N",
                   help="FLAC compression level 0 to 8 (8 smallest; the audio is the same)")

    m = sub.add_parser("measure", help="measure loudness, loudness range and peaks of audio files",
                       description="Measure audio files: integrated loudness (ITU-R BS.1770-4), loudness range "
                       "(EBU Tech 3342), true peak, sample peak, and the loudest momentary and short-term "
                       "windows (EBU Tech 3341). A table, or one JSON object per line per file.",
                       epilog="example: ondra measure episodes/ --recursive --json")
    m.add_argument("inputs", nargs="+", metavar="INPUT", help="audio files or folders")
    m.add_argument("--recursive", action="store_true", help="walk input folders")
    m.add_argument("--jobs", type=int, default=None, help="files measured at once (default: cores)")
    m.add_argument("--json", action="store_true",
                   help="one JSON object per line per file: the figures and path (null where not measured)")
    m.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    e = sub.add_parser("effects", help="list the effect types and their keys")
    e.add_argument("type", nargs="?", help="show one type only")
    e.add_argument("--json", action="store_true", help="print the catalogue as JSON")

    d = sub.add_parser("demo", help="synthesize a test signal and run it through a showcase chain")
    d.add_argument("--out-dir", default="demo-out", help="folder for demo-in.wav, demo-out.wav, demo-plot.png")
    d.add_argument("--no-plot", action="store_true", help="skip the plot")
    return parser


def dispatch(argv: list[str], interrupts: Interrupts) -> int:
    rest, sources = extract_chain_options(argv)
    parser = build_parser()
    args, extras = parser.parse_known_args(rest)
    # Inputs may also come after options (ondra process -o out a.wav -e gain b.wav).
    unknown = [x for x in extras if x.startswith("-")]
    if unknown or (extras and args.command != "process"):
        parser.error(f"unrecognized arguments: {' '.join(unknown or extras)}")
    if extras:
        args.inputs.extend(extras)
    if args.command == "process":
        show_warnings_as_lines(args.quiet)
        chain = build_chain(sources, lenient=args.lenient)
        mp3 = not args.dask and any(i.lower().endswith(".mp3") or os.path.isdir(i) for i in args.inputs)
        with decoder_prints_dropped(mp3):
            return command_process(args, chain, interrupts)
    if sources:
        raise UsageError("--chain and -e belong to the process command")
    if args.command == "effects":
        return command_effects(args)
    if args.command == "measure":
        return command_measure(args, interrupts)
    from ondra.audiofile import OutputError
    from ondra.demo import run_demo

    try:
        run_demo(Path(args.out_dir), plot=not args.no_plot)
    except OutputError as err:
        raise UsageError(str(err)) from None
    return EXIT_OK


def main(argv: list[str] | None = None, *, early: list[int] | None = None) -> int:
    """The command. `early`: signals noted before this was imported (by the
    entry point, ondra._start), which stop it at once."""
    argv = list(sys.argv[1:] if argv is None else argv)
    with Interrupts() as interrupts:
        try:
            if early:
                interrupts.signum = early[0]
                interrupts.event.set()
                return interrupts.report()
            return _run(argv, interrupts)
        except KeyboardInterrupt:  # Interrupted, or SIGINT before the handlers were set
            interrupts.signum = interrupts.signum or signal.SIGINT
            interrupts.polled = True  # a second signal no longer raises
            return interrupts.report()


# The modules each command needs, imported while signals only set the
# event: an exception raised inside a module's import (NumPy's among them)
# can be turned into another error on the way out.
PRELOAD = {"process": ("ondra.chain", "ondra.job", "ondra.batch"), "effects": ("ondra.catalog",),
           "demo": ("ondra.demo",)}


PLOT_MODULES = ("matplotlib.figure", "matplotlib.backends.backend_agg", "scipy.signal")


def _run(argv: list[str], interrupts: Interrupts) -> int:
    debug = "--debug" in argv
    command = next((a for a in argv if not a.startswith("-")), "")
    with interrupts.polling():
        for name in PRELOAD.get(command, ()) if "--version" not in argv else ():
            importlib.import_module(name)
    if interrupts.event.is_set():
        return interrupts.report()
    try:
        return dispatch(argv, interrupts)
    except (UsageError, BatchError) as err:
        if debug:
            traceback.print_exc()
        say(f"ondra: error: {err}")
        return EXIT_USAGE
    except MemoryError:
        if debug:
            traceback.print_exc()
        say("ondra: error: not enough memory for this command")
        return EXIT_FAILURE
    except Exception as err:
        if debug:
            traceback.print_exc()
        say(f"ondra: error: {err}")
        return EXIT_FAILURE
