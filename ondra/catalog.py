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
_TIME_CLAMP = "below 0.001 ms counts as 0.001 ms"
_DYNAMICS: list[EffectType] = [
    EffectType("compressor", "dynamics processors",
               "hard-knee downward compressor on each channel's peak envelope, then makeup gain",
               (Param("threshold_db", -18.0, "dB", "none", example=-30.0),
                Param("ratio", 4.0, "", "at least 1", example=10.0),
                Param("attack_ms", 10.0, "ms", _TIME_CLAMP, example=1.0),
                Param("release_ms", 80.0, "ms", _TIME_CLAMP, example=10.0),
                Param("makeup_db", 0.0, "dB", "none", example=6.0))),
    EffectType("upward_compression", "dynamics processors",
               "raises material whose envelope is below the threshold, up to a maximum gain",
               (Param("threshold_db", -42.0, "dB", "none", example=-30.0),
                Param("ratio", 2.0, "", "at least 1", example=4.0),
                Param("attack_ms", 12.0, "ms", _TIME_CLAMP, example=1.0),
                Param("release_ms", 120.0, "ms", _TIME_CLAMP, example=2.0),
                Param("max_gain_db", 18.0, "dB", "none", example=6.0))),
    EffectType("limiter", "dynamics processors",
               "smoothed gain towards the ceiling, then a hard clamp to +-ceiling",
               (Param("ceiling_db", -1.0, "dB", "none", example=-6.0),
                Param("attack_ms", 1.0, "ms", _TIME_CLAMP, example=10.0),
                Param("release_ms", 60.0, "ms", _TIME_CLAMP, example=5.0))),
    EffectType("expander", "dynamics processors",
               "hard-knee downward expander below the threshold, then makeup gain",
               (Param("threshold_db", -35.0, "dB", "none", example=-20.0),
                Param("ratio", 2.0, "", "at least 1", example=4.0),
                Param("attack_ms", 8.0, "ms", _TIME_CLAMP, example=1.0),
                Param("release_ms", 80.0, "ms", _TIME_CLAMP, example=10.0),
                Param("makeup_db", 0.0, "dB", "none", example=6.0))),
    EffectType("noise_gate", "dynamics processors",
               "fades each channel to the floor gain below the threshold and to 1 at or above it",
               (Param("threshold_db", -45.0, "dB", "none", example=-30.0),
                Param("floor_db", -80.0, "dB", "none", example=-20.0),
                Param("attack_ms", 3.0, "ms", _TIME_CLAMP, example=0.1),
                Param("release_ms", 60.0, "ms", _TIME_CLAMP, example=5.0))),
    EffectType("transient_shaper", "dynamics processors",
               "boosts or cuts attacks and sustain from the lead of a fast over a slow envelope",
               (Param("attack", 0.7, "", "clamped to [-1, 2]", example=2.0),
                Param("sustain", 0.2, "", "clamped to [-1, 2]", example=-1.0),
                Param("attack_ms", 18.0, "ms", _TIME_CLAMP, example=2.0),
                Param("release_ms", 120.0, "ms", _TIME_CLAMP, example=20.0))),
]

# Delays, modulation and stereo placement.
_MODULATION: list[EffectType] = []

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
