"""The catalogue of effect types: for every spec "type", the keys it reads with
their defaults, units and clamps. The core ignores keys a type does not read,
so this table is what the command-line tool checks specs against; the test
suite checks it against the core's behaviour (every key changes the output
when set to its example value, and leaving a key out equals passing its
default).

The facts come from the core's own parameter tables (one per type, in
pipeline/types_*.cpp), exported by ondra._native.effect_catalog(); nothing
here restates them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from ondra._native import effect_catalog

if TYPE_CHECKING:
    from ondra._native import EffectRecord, ParamRecord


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
    params: tuple[Param, ...] = field(default_factory=tuple)  # the keys that act, in listing order
    # Every key the core reads for this type, in the order it reads them
    # (acting or not: a shelf's q is read but has no effect).
    keys_read: tuple[str, ...] = field(default_factory=tuple)
    # Whether _ondra_core has the type; the package's own types (such as
    # true_peak_limiter) run through ondra._native (Chain, Stream, the command).
    core: bool = True

    def param(self, key: str) -> Param | None:
        return next((p for p in self.params if p.name == key), None)


def _shortest(value: float | int, integer: bool) -> float | int:
    """The core's float32 value as the shortest decimal that reads back as it
    (0.70710677, not 0.7071067690849304)."""
    return int(value) if integer else float(str(np.float32(value)))


def _param(record: ParamRecord) -> Param:
    integer = record["integer"]
    return Param(record["key"], _shortest(record["default"], integer), record["unit"], record["clamp"],
                 example=_shortest(record["example"], integer), integer=integer,
                 sizes_memory=record["sizes_memory"],
                 probe={k: _shortest(v, False) for k, v in record["probe"].items()})


def _effect_type(record: EffectRecord) -> EffectType:
    acting = sorted((p for p in record["params"] if p["acts"]), key=lambda p: p["listed"])
    return EffectType(record["name"], record["family"], record["summary"],
                      tuple(_param(p) for p in acting),
                      keys_read=tuple(p["key"] for p in record["params"]), core=record["core"])


_TYPES = [_effect_type(record) for record in effect_catalog()]

# Every type name the package knows: the core's, then its own (CORE_TYPE_NAMES are the core's).
TYPE_NAMES: tuple[str, ...] = tuple(t.name for t in _TYPES)

EFFECTS: dict[str, EffectType] = {t.name: t for t in _TYPES}

# The types _ondra_core.process_pipeline knows, in its catalogue order.
CORE_TYPE_NAMES: tuple[str, ...] = tuple(t.name for t in _TYPES if t.core)


def is_available(type_name: str) -> bool:
    """Whether this build of the core knows `type_name`: the catalogue is the
    core's own registry of types, so this is a look-up."""
    return type_name in EFFECTS
