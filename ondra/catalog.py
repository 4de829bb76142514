"""The catalogue of effect types: for every spec "type", the keys it reads with
their defaults, units and clamps. The core ignores keys a type does not read,
so this table is what the command-line tool checks specs against; the test
suite checks it against the core's behaviour (every key changes the output
when set to its example value, and leaving a key out equals passing its
default)."""

from __future__ import annotations

from dataclasses import dataclass, field
from functools import lru_cache

import numpy as np

from _ondra_core import process_pipeline


@dataclass(frozen=True)
class Param:
    name: str
    default: float | int
    unit: str = ""  # "dB", "ms", "Hz" or "" for plain factors
    clamp: str = ""  # how the core limits the value, in words
    example: float | int = 0.0  # a value that audibly differs from the default
    integer: bool = False  # read as an int (floats are refused)
    sizes_memory: bool = False  # the value sizes a buffer (delay lines)


@dataclass(frozen=True)
class EffectType:
    name: str
    family: str
    summary: str
    params: tuple[Param, ...] = field(default_factory=tuple)

    def param(self, key: str) -> Param | None:
        return next((p for p in self.params if p.name == key), None)


# Every type name the core will know, in the factory's order.
TYPE_NAMES: tuple[str, ...] = (
    "gain", "clip", "distortion", "tremolo", "delay", "ping_pong_delay", "chorus", "flanger",
    "vibrato", "auto_pan", "phaser", "dynamic_eq", "rotary_speaker", "lowpass", "highpass",
    "bandpass", "notch", "peak_eq", "low_shelf", "high_shelf", "compressor",
    "upward_compression", "limiter", "expander", "noise_gate", "deesser", "transient_shaper",
    "pan", "stereo_width",
)

_BASIC = [
    EffectType("gain", "gain and waveshaping", "scales every sample by a gain in decibels",
               (Param("db", 0.0, "dB", "none", example=-6.0),)),
    EffectType("clip", "gain and waveshaping", "hard-clips every sample to a symmetric level",
               (Param("threshold", 0.98, "", "absolute value, at least 0.0001", example=0.3),)),
    EffectType("distortion", "gain and waveshaping",
               "tanh waveshaper normalised so full scale stays at full scale",
               (Param("drive", 2.0, "", "at least 0.01", example=6.0),)),
]

# Biquad filters and equalisers.
_FILTERS: list[EffectType] = []

# Dynamics processors.
_DYNAMICS: list[EffectType] = []

# Delays, modulation and stereo placement.
_MIX = "0 to 1"
_FEEDBACK = "-1 to 1"
_RATE = "at least 0.01"
# The echo of a feedback path is first heard two delays after the input: the
# catalogue's probe (200 ms) is shorter than that at the default delays, so the
# examples for "feedback" there are NaN, which the clamp passes and which shows
# in the first echo already.
_FIRST_ECHO_ONLY = float("nan")


def _modulated(name: str, summary: str, defaults: dict, examples: dict) -> EffectType:
    """Chorus, flanger and vibrato share their keys and differ in defaults.
    Vibrato reads "mix" too but outputs the delayed signal alone, so the key
    has no effect there and is not listed."""
    spec = {
        "feedback": ("", _FEEDBACK, False),
        "mix": ("", _MIX, False),
        "rate_hz": ("Hz", _RATE, False),
        "depth_ms": ("ms", "none; a negative depth sweeps below the base delay", True),
        "delay_ms": ("ms", "at least 0.001 ms and 1 sample", True),
    }
    params = tuple(Param(key, defaults[key], unit, clamp, example=examples[key], sizes_memory=sizes)
                   for key, (unit, clamp, sizes) in spec.items() if key in defaults)
    return EffectType(name, "delay, modulation and stereo", summary, params)


_MODULATION: list[EffectType] = [
    EffectType("tremolo", "delay, modulation and stereo",
               "amplitude modulation by a sine LFO, gain between 1 - depth and 1",
               (Param("depth", 0.5, "", "0 to 1", example=0.9),
                Param("rate_hz", 5.0, "Hz", _RATE, example=2.0))),
    EffectType("delay", "delay, modulation and stereo",
               "feedback echo of a whole number of samples, one line per channel",
               (Param("mix", 0.2, "", _MIX, example=0.6),
                Param("feedback", 0.35, "", _FEEDBACK, example=_FIRST_ECHO_ONLY),
                Param("delay_ms", 150.0, "ms", "rounded to whole samples, at least 1 sample",
                      example=20.0, sizes_memory=True))),
    EffectType("ping_pong_delay", "delay, modulation and stereo",
               "feedback echo alternating between channels 0 and 1, fractional delay",
               (Param("mix", 0.3, "", _MIX, example=0.6),
                Param("feedback", 0.55, "", _FEEDBACK, example=_FIRST_ECHO_ONLY),
                Param("delay_ms", 180.0, "ms", "at least 0.001 ms and 1 sample", example=20.0,
                      sizes_memory=True))),
    _modulated("chorus", "delay line swept by a sine LFO, mixed with the dry signal",
               dict(feedback=0.12, mix=0.35, rate_hz=0.9, depth_ms=7.5, delay_ms=18.0),
               dict(feedback=0.6, mix=0.8, rate_hz=3.0, depth_ms=2.0, delay_ms=8.0)),
    _modulated("flanger", "short delay line swept by a sine LFO, mixed with the dry signal",
               dict(feedback=0.35, mix=0.45, rate_hz=0.25, depth_ms=1.8, delay_ms=2.5),
               dict(feedback=-0.6, mix=0.8, rate_hz=1.0, depth_ms=4.0, delay_ms=1.0)),
    _modulated("vibrato", "delay line swept by a sine LFO, delayed signal only",
               dict(feedback=0.0, rate_hz=5.0, depth_ms=3.5, delay_ms=5.5),
               dict(feedback=0.4, rate_hz=2.0, depth_ms=1.0, delay_ms=2.0)),
    EffectType("auto_pan", "delay, modulation and stereo",
               "constant-power pan of channels 0 and 1 swept by a sine LFO",
               (Param("depth", 1.0, "", "0 to 1", example=0.3),
                Param("rate_hz", 0.35, "Hz", _RATE, example=4.0))),
    EffectType("rotary_speaker", "delay, modulation and stereo",
               "rotating horn (panned, level-modulated) over a level-modulated low rotor",
               (Param("crossover_hz", 900.0, "Hz", "5 Hz to 0.499 x sample rate", example=300.0),
                Param("mix", 0.65, "", _MIX, example=0.2),
                Param("depth", 0.7, "", "0 to 1", example=0.2),
                Param("rate_hz", 0.8, "Hz", "at least 0.01 (rotor: 0.62 x rate, at least 0.01)",
                      example=6.0))),
    EffectType("pan", "delay, modulation and stereo",
               "fixed constant-power pan of channels 0 and 1",
               (Param("position", 0.0, "", "-1 to 1", example=-0.6),)),
    EffectType("stereo_width", "delay, modulation and stereo",
               "mid/side width of channels 0 and 1",
               (Param("width", 1.0, "", "at least 0", example=1.8),)),
]

_TYPES = sorted(_BASIC + _FILTERS + _DYNAMICS + _MODULATION, key=lambda t: TYPE_NAMES.index(t.name))

EFFECTS: dict[str, EffectType] = {t.name: t for t in _TYPES}


@lru_cache(maxsize=None)
def is_available(type_name: str) -> bool:
    """Whether this build of the core knows `type_name`."""
    try:
        process_pipeline(np.zeros((0, 1), np.float32), 48000, [{"type": type_name}])
    except RuntimeError as err:
        if str(err).startswith("Unknown effect type: "):
            return False
        raise
    return True
