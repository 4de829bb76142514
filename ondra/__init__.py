"""Ondra: audio effects for Python on a native float32 DSP core.

    import ondra
    from ondra.effects import Compressor, Limiter

    chain = ondra.Chain([Compressor(threshold_db=-20), Limiter(ceiling_db=-1)])
    audio, sample_rate = ondra.read("in.wav")
    ondra.write("out.wav", chain(audio, sample_rate), sample_rate)

The public face only: every name is defined in a module named for its job
(see CONTRIBUTING.md for the layout), and no module of the package imports
back through here.
"""

from _ondra_core import process_pipeline
from ondra import edits, effects, plot
from ondra._version import __version__
from ondra.audiofile import read, write
from ondra.batch import process_files
from ondra.chain import Chain, validate
from ondra.edits import fade, pad, remix, speed, trim, trim_silence
from ondra.effect import ClampWarning, Effect
from ondra.levels import LoudnessMeter, PeakMeter, loudness, peak
from ondra.meters import Levels, Meter, measure, true_peak
from ondra.options import Options
from ondra.resample import Resampler, resample
from ondra.stream import Stream

__all__ = [
    "Chain",
    "ClampWarning",
    "Effect",
    "Levels",
    "LoudnessMeter",
    "Meter",
    "Options",
    "PeakMeter",
    "Resampler",
    "Stream",
    "__version__",
    "edits",
    "effects",
    "fade",
    "loudness",
    "measure",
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
    "true_peak",
    "validate",
    "write",
]
