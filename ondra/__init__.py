"""Ondra: audio effects for Python on a native float32 DSP core.

    import ondra
    from ondra.effects import Compressor, Limiter

    chain = ondra.Chain([Compressor(threshold_db=-20), Limiter(ceiling_db=-1)])
    audio, sample_rate = ondra.read("in.wav")
    ondra.write("out.wav", chain(audio, sample_rate), sample_rate)
"""

from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as _version

from _ondra_core import process_pipeline

from ondra import edits, effects, plot
from ondra._effects import ClampWarning, Effect
from ondra._native import Stream
from ondra.batch import process_files
from ondra.effect_chain import Chain, validate
from ondra.files import read, write
from ondra.edits import fade, pad, remix, speed, trim, trim_silence
from ondra.levels import LoudnessMeter, PeakMeter, loudness, peak
from ondra.resample import Resampler, resample

try:
    __version__ = _version("ondra")
except PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Chain",
    "ClampWarning",
    "Effect",
    "LoudnessMeter",
    "PeakMeter",
    "Resampler",
    "Stream",
    "__version__",
    "edits",
    "effects",
    "fade",
    "loudness",
    "pad",
    "peak",
    "plot",
    "process_files",
    "process_pipeline",
    "read",
    "remix",
    "resample",
    "speed",
    "trim",
    "trim_silence",
    "validate",
    "write",
]
