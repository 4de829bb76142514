"""The one way the effect tests run the core: a single effect over a buffer."""

import numpy as np

from _ondra_core import process_pipeline

SR = 48000


def run(x, spec, sr=SR, block_size=2048, workers=1, **keys):
    """process_pipeline(x, sr, [spec], block_size, workers) for one effect: `spec`
    is a spec dict or a type name, `keys` are added to it."""
    spec = {"type": spec} if isinstance(spec, str) else spec
    return process_pipeline(np.ascontiguousarray(x, np.float32), sr, [{**spec, **keys}], block_size, workers)
