"""The ``ondra`` command: process audio files through an effect chain, list
the effect types, run the demo."""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import sys
import time
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ondra.catalog import EFFECTS, TYPE_NAMES, is_available
from ondra.chain import ChainError, Spec, describe_chain, effect_from_tokens, load_chain_file, validate_chain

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


def run_job(job: Job, chain: list[Spec], args: argparse.Namespace, workers: int, plot: Path | None) -> str:
    from _ondra_core import process_pipeline
    from ondra.audio import output_subtype, read_audio, write_audio_atomic

    data, sample_rate, subtype = read_audio(job.source)
    out = process_pipeline(data, sample_rate, chain, args.block_size, workers)
    write_audio_atomic(job.target, out, sample_rate, output_subtype(job.target, args.subtype, subtype))
    if plot is not None:
        from ondra.plot import plot_before_after

        plot_before_after(data, out, sample_rate, plot, f"{job.source.name}: {describe_chain(chain)}")
    return f"{job.source} -> {job.target} ({data.shape[0]} frames x {data.shape[1]} ch at {sample_rate} Hz)"


def command_process(args: argparse.Namespace, chain: list[Spec]) -> int:
    print_chain_warnings(chain, lenient=args.lenient)
    files, saw_folder = collect_inputs(args.inputs)
    to_folder = len(files) > 1 or saw_folder
    output = Path(args.output)
    if args.subtype:
        from ondra.audio import AudioError, output_subtype

        try:
            output_subtype(output if not to_folder else Path("x" + files[0].suffix), args.subtype, None)
        except AudioError as err:
            raise UsageError(str(err)) from err
    if args.plot and to_folder:
        raise UsageError("--plot works with a single input file")
    if to_folder:
        output.mkdir(parents=True, exist_ok=True)
    jobs = plan_jobs(files, output, to_folder, args.overwrite)
    plot = Path(args.plot) if args.plot else None
    if plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'ondra[plot]'") from None

    if len(jobs) == 1:
        workers = args.workers if args.workers is not None else (os.cpu_count() or 1)
        print(run_job(jobs[0], chain, args, workers, plot), file=sys.stderr if args.quiet else sys.stdout)
        return EXIT_OK

    # Several files: one file per pool thread; the core releases the
    # interpreter lock, so the threads really run in parallel.
    from tqdm import tqdm

    workers = args.workers if args.workers is not None else 1
    jobs_count = args.jobs or min(len(jobs), os.cpu_count() or 1)
    failures: list[tuple[Job, BaseException]] = []
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs_count) as pool:
        futures = {pool.submit(run_job, job, chain, args, workers, None): job for job in jobs}
        with tqdm(total=len(jobs), unit="file", disable=args.quiet, file=sys.stderr) as bar:
            for future in concurrent.futures.as_completed(futures):
                job = futures[future]
                try:
                    future.result()
                except Exception as err:  # one bad file must not stop the batch
                    failures.append((job, err))
                    bar.write(f"ondra: error: {job.source}: {err}", file=sys.stderr)
                bar.update(1)
    done = len(jobs) - len(failures)
    print(f"processed {done} of {len(jobs)} files into {output} in {time.perf_counter() - start:.1f} s"
          + (f"; {len(failures)} failed" if failures else ""))
    return EXIT_FAILURE if failures else EXIT_OK


# --- effects ------------------------------------------------------------------

def print_chain_warnings(chain: list[Spec], *, lenient: bool, sample_rate: int | None = None) -> None:
    """Checks the chain (raising ChainError for a usage error) and prints its
    warnings: values the core would clamp (ClampWarning) and, with
    --lenient, keys it would ignore."""
    for warning in validate_chain(chain, lenient=lenient, sample_rate=sample_rate):
        print(f"ondra: warning: {warning}", file=sys.stderr)


def add_library_options(parser: argparse.ArgumentParser, process: argparse.ArgumentParser,
                        effects: argparse.ArgumentParser) -> None:
    """The options of the library face: --version, process --lenient, effects --json."""
    from ondra import __version__

    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    process.add_argument("--lenient", action="store_true",
                         help="warn about keys an effect does not read instead of refusing the chain")
    effects.add_argument("--json", action="store_true", help="print the catalogue as JSON")


def catalogue_json(names: list[str]) -> str:
    """The catalogue of `names` as JSON: per type its family, summary, whether
    this build has it, and its keys with default, unit, clamp and kind."""
    import json

    return json.dumps([
        {"type": name, "family": EFFECTS[name].family, "summary": EFFECTS[name].summary,
         "available": is_available(name),
         "keys": [{"name": p.name, "default": p.default, "unit": p.unit, "clamp": p.clamp,
                   "integer": p.integer} for p in EFFECTS[name].params]}
        for name in names if name in EFFECTS
    ], indent=2)


def command_effects(args: argparse.Namespace) -> int:
    names = list(TYPE_NAMES)
    if args.type:
        if args.type not in TYPE_NAMES:
            import difflib

            hint = difflib.get_close_matches(args.type, TYPE_NAMES, n=1)
            raise UsageError(f"unknown effect type {args.type!r}" + (f" (did you mean {hint[0]!r}?)" if hint else "")
                             + f"; valid types: {', '.join(TYPE_NAMES)}")
        names = [args.type]
    if args.json:
        print(catalogue_json(names))
        return EXIT_OK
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
    p.add_argument("-o", "--output", required=True, help="output file, or folder for several inputs")
    p.add_argument("--subtype", help="output sample format, e.g. PCM_16, PCM_24, FLOAT (default: the input's)")
    p.add_argument("--block-size", type=int, default=2048, help="frames per processing block (default 2048)")
    p.add_argument("--workers", type=int, default=None,
                   help="threads per effect (default: all cores for one file, 1 per file in a batch)")
    p.add_argument("--jobs", type=int, default=None, help="files processed at once in a batch (default: cores)")
    p.add_argument("--overwrite", action="store_true", help="allow replacing existing files, inputs included")
    p.add_argument("--plot", metavar="PNG", help="write a before/after plot (needs matplotlib)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--chain", metavar="CHAIN.json", help="JSON list of effect specs (repeatable)")
    p.add_argument("-e", "--effect", nargs="+", metavar="TYPE key=value", help="add an effect (repeatable)")

    e = sub.add_parser("effects", help="list the effect types and their keys")
    e.add_argument("type", nargs="?", help="show one type only")

    add_library_options(parser, p, e)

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
    from ondra.demo import run_demo

    run_demo(Path(args.out_dir), plot=not args.no_plot)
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
    except Exception as err:
        if debug:
            traceback.print_exc()
        print(f"ondra: error: {err}", file=sys.stderr)
        return EXIT_FAILURE
