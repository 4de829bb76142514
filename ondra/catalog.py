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
    # Other keys under which this key can act at all (a shelf's slope needs a
    # gain); the catalogue's own test sets them when it checks `example`.
    probe: dict[str, float | int] = field(default_factory=dict)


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
_FREQUENCY_CLAMP = "5 Hz to 0.499 x sample rate (never below 5 Hz)"


def _stages(default: int, example: int, probe: dict[str, float | int] | None = None) -> Param:
    return Param("stages", default, "", "at least 1 (an int; floats are refused)", example=example,
                 integer=True, probe=probe or {})


def _biquad(name: str, summary: str, frequency: float, q: float, *, gain: bool, shelf: bool = False) -> EffectType:
    # The core reads stages, slope, gain_db, q and frequency_hz for every kind;
    # gain_db acts only on the peaking and shelving kinds, slope only on the
    # shelves and q on every kind but the shelves, so each lists what acts. A peaking or shelving band
    # at its default 0 dB passes the signal unchanged whatever its other keys,
    # so those keys are checked with a gain set.
    probe: dict[str, float | int] = {"gain_db": -9.0} if gain else {}
    params = [_stages(1, 3, probe)]
    if not shelf:
        params.append(Param("q", q, "", "at least 0.001", example=4.0, probe=probe))
    params += [
        Param("frequency_hz", frequency, "Hz", _FREQUENCY_CLAMP, example=500.0 if frequency > 1000 else 3000.0,
              probe=probe),
    ]
    if gain:
        params.append(Param("gain_db", 0.0, "dB", "none", example=-9.0))
    if shelf:
        params.append(Param("slope", 1.0, "", "at least 0.001 (a slope too steep for the gain acts as 1)",
                            example=0.3, probe=probe))
    return EffectType(name, "filters and equalisers", summary, tuple(params))


_FILTERS: list[EffectType] = [
    _biquad("lowpass", "second-order lowpass, cascaded sections", 8000.0, 0.70710677, gain=False),
    _biquad("highpass", "second-order highpass, cascaded sections", 120.0, 0.70710677, gain=False),
    _biquad("bandpass", "second-order bandpass with 0 dB peak, cascaded sections", 1200.0,
            0.70710677, gain=False),
    _biquad("notch", "second-order notch, cascaded sections", 1200.0, 0.70710677, gain=False),
    _biquad("peak_eq", "peaking equaliser band, cascaded sections", 1000.0, 1.0, gain=True),
    _biquad("low_shelf", "low shelving equaliser (slope form), cascaded sections", 120.0,
            0.70710677, gain=True, shelf=True),
    _biquad("high_shelf", "high shelving equaliser (slope form), cascaded sections", 8000.0,
            0.70710677, gain=True, shelf=True),
    EffectType("dynamic_eq", "filters and equalisers",
               "peaking band whose gain follows the band's level, set once per block", (
                   Param("release_ms", 120.0, "ms", "at least 0.001 ms", example=2.0),
                   Param("attack_ms", 10.0, "ms", "at least 0.001 ms", example=500.0),
                   Param("q", 1.2, "", "at least 0.001", example=8.0),
                   Param("cut_db", -6.0, "dB", "none", example=-15.0),
                   Param("threshold_db", -24.0, "dB", "none", example=-6.0),
                   Param("frequency_hz", 2800.0, "Hz", _FREQUENCY_CLAMP, example=90.0),
               )),
    EffectType("deesser", "filters and equalisers",
               "broadband compressor keyed by a highpassed sidechain", (
                   Param("amount", 1.0, "", "0 to 1", example=0.5),
                   Param("release_ms", 60.0, "ms", "at least 0.001 ms", example=500.0),
                   Param("attack_ms", 2.0, "ms", "at least 0.001 ms", example=50.0),
                   Param("ratio", 4.0, "", "at least 1", example=20.0),
                   Param("threshold_db", -28.0, "dB", "none", example=-10.0),
                   Param("frequency_hz", 6500.0, "Hz", _FREQUENCY_CLAMP, example=2000.0),
               )),
    EffectType("phaser", "filters and equalisers",
               "swept chain of first-order all-pass stages with feedback, one LFO for all channels", (
                   _stages(4, 8),
                   Param("mix", 0.5, "", "0 to 1", example=1.0),
                   Param("feedback", 0.2, "", "-1 to 1", example=0.8),
                   Param("center_hz", 900.0, "Hz", "at least 80 Hz", example=3000.0),
                   Param("depth", 0.75, "", "0 to 1", example=0.2),
                   Param("rate_hz", 0.35, "Hz", "at least 0.01 Hz", example=4.0),
               )),
]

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
_MIX = "0 to 1"
_FEEDBACK = "-1 to 1"
_RATE = "at least 0.01"
# Feedback is first heard two delays after the input, so it is checked with a
# delay short enough for the catalogue's 200 ms probe signal.
_SHORT_DELAY: dict[str, float | int] = {"delay_ms": 40.0}


def _modulated(name: str, summary: str, defaults: dict[str, float], examples: dict[str, float]) -> EffectType:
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
                Param("feedback", 0.35, "", _FEEDBACK, example=0.9, probe=_SHORT_DELAY),
                Param("delay_ms", 150.0, "ms", "rounded to whole samples, at least 1 sample",
                      example=20.0, sizes_memory=True))),
    EffectType("ping_pong_delay", "delay, modulation and stereo",
               "feedback echo alternating between channels 0 and 1, fractional delay",
               (Param("mix", 0.3, "", _MIX, example=0.6),
                Param("feedback", 0.55, "", _FEEDBACK, example=0.9, probe=_SHORT_DELAY),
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
