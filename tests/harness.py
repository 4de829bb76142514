"""The one way the effect tests run the core: a single effect over a buffer;
and a chain of any of the package's types (the core's by the core); and a
Stream kept busy by another thread."""

import threading
import time

import numpy as np

from _ondra_core import process_pipeline
from ondra._native import process
from ondra.catalog import EFFECTS

SR = 48000


def run(x, spec, sr=SR, block_size=2048, workers=1, **keys):
    """process_pipeline(x, sr, [spec], block_size, workers) for one effect: `spec`
    is a spec dict or a type name, `keys` are added to it."""
    spec = {"type": spec} if isinstance(spec, str) else spec
    return process_pipeline(np.ascontiguousarray(x, np.float32), sr, [{**spec, **keys}], block_size, workers)


def refusal_while_busy(stream, attempt, frames=1 << 20):
    """Processes `frames` frames of silence through `stream` on another thread
    and calls attempt() meanwhile (the worker holds no interpreter lock while
    the chunk runs) until it raises RuntimeError; returns that error, or None
    when the chunk finished first."""
    big = np.zeros((frames, stream.channels), np.float32)
    started = threading.Event()

    def work():
        started.set()
        stream.process(big)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = None
    while worker.is_alive() and refused is None:
        try:
            attempt()
        except RuntimeError as err:
            refused = err
        time.sleep(0.001)
    worker.join()
    return refused


def run_chain(x, sr, specs, block_size=2048, workers=1):
    """process_pipeline for a chain of the core's types; ondra._native.process
    (the same bits for those, look-ahead compensated) once the package's own
    types are in it."""
    core = all(EFFECTS[s["type"]].core for s in specs)
    return (process_pipeline if core else process)(x, sr, specs, block_size, workers)
