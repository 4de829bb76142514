"""The catalogue of effect types: for every spec "type", the keys it reads with
their kinds, defaults, units, clamps and refused ranges, as numbers.

The facts come from the native parameter tables (one per family, in
pipeline/types_*.cpp and pipeline/package/), exported by
ondra._native.effect_catalog(); nothing here restates them. The words that
`ondra effects`, the doc strings and docs/effect-types.md show for a clamp are
written here from those numbers, and the checks of ondra.effect use the same
numbers. The test suite checks every number against the core's behaviour."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from ondra._native import effect_catalog

if TYPE_CHECKING:
    from ondra._native import EffectRecord, ParamRecord

Value = float | int


def fmt(value: float) -> str:
    """A bound or a value for messages: 23952, 11002.95, 0.0208, 1e+30 (enough
    digits for a bound, none of the float noise)."""
    return f"{round(value, 4):.10g}"


@dataclass(frozen=True)
class Param:
    """One key of an effect type. The clamp fields say what the core does to
    a value before using it: `low` and `high` are bounds in the key's unit,
    `high_per_rate` a ceiling as a fraction of the sample rate, `low_samples`
    a floor in samples (ms keys); `absolute` takes the absolute value first,
    `rounds` rounds to whole samples. A value outside `refuse_below` to
    `refuse_above` is refused by the package before it reaches the core."""

    name: str
    kind: str = "number"  # "number" (a float), "integer" (an int) or "audio"
    default: Value | None = 0.0
    unit: str = ""  # "dB", "ms", "Hz" or "" for plain factors
    low: float | None = None
    high: float | None = None
    high_per_rate: float | None = None
    low_samples: float | None = None
    absolute: bool = False
    rounds: bool = False
    note: str = ""  # what the numbers cannot say
    refuse_below: float = -np.inf
    refuse_above: float = np.inf
    example: Value | None = 0.0  # a value that audibly differs from the default
    sizes_memory: bool = False  # the value sizes a buffer (delay lines)
    # Other keys under which this key can act at all (a shelf's slope needs a
    # gain); the catalogue's own test sets them when it checks `example`.
    probe: dict[str, Value] = field(default_factory=dict)

    @property
    def integer(self) -> bool:
        return self.kind == "integer"

    @property
    def numeric(self) -> bool:
        return self.kind in ("number", "integer")

    @property
    def clamped(self) -> bool:
        return (self.low, self.high, self.high_per_rate, self.low_samples) != (None, None, None, None)

    def bounds(self, sample_rate: int | None) -> tuple[float | None, float | None]:
        """The lowest and highest value the core uses, in the key's unit, at
        `sample_rate` (None: the bounds that hold at every rate). Where a
        rate's ceiling falls below the floor, the floor wins."""
        low, high = self.low, self.high
        if sample_rate is not None:
            if self.high_per_rate is not None:
                limit = self.high_per_rate * sample_rate
                if low is None or limit >= low:
                    high = limit if high is None else min(high, limit)
            if self.low_samples is not None:
                floor = self.low_samples * 1000.0 / sample_rate  # ms
                low = floor if low is None else max(low, floor)
        return low, high

    def with_unit(self, value: float) -> str:
        return f"{fmt(value)} {self.unit}" if self.unit else fmt(value)

    def clamp_text(self) -> str:
        """The clamp in words: '0 to 1', 'at least 0.01 Hz', '5 Hz to 0.499 x
        sample rate (never below 5 Hz)', 'rounded to whole samples, at least 1
        sample'; 'none' without one. The note follows after a semicolon."""
        parts = []
        if self.absolute:
            parts.append("absolute value")
        if self.rounds:
            parts.append("rounded to whole samples")
        bound = ""
        if self.low is not None and self.high_per_rate is not None:
            bound = (f"{self.with_unit(self.low)} to {fmt(self.high_per_rate)} x sample rate "
                     f"(never below {self.with_unit(self.low)})")
        elif self.low is not None and self.high is not None:
            bound = f"{fmt(self.low)} to {self.with_unit(self.high)}"
        elif self.low is not None:
            bound = f"at least {self.with_unit(self.low)}"
        elif self.high is not None:
            bound = f"at most {self.with_unit(self.high)}"
        elif self.high_per_rate is not None:
            bound = f"at most {fmt(self.high_per_rate)} x sample rate"
        if self.low_samples is not None:
            samples = f"{fmt(self.low_samples)} sample{'' if self.low_samples == 1 else 's'}"
            bound = f"{bound} and {samples}" if bound else f"at least {samples}"
        if bound:
            parts.append(bound)
        text = ", ".join(parts) or "none"
        return f"{text}; {self.note}" if self.note else text

    def refused_text(self) -> str:
        """The range outside which a value is refused, in words."""
        return f"{fmt(self.refuse_below)} to {self.with_unit(self.refuse_above)}"


@dataclass(frozen=True)
class EffectType:
    name: str
    family: str
    summary: str
    core: bool = True  # _ondra_core has it too (False: the package's own type)
    params: tuple[Param, ...] = field(default_factory=tuple)  # the keys that act, in listing order
    # Every key the core reads for this type, in the order it reads them
    # (acting or not: a shelf's q is read but has no effect).
    keys_read: tuple[str, ...] = field(default_factory=tuple)

    def param(self, key: str) -> Param | None:
        return next((p for p in self.params if p.name == key), None)


def _shortest(value: Value | None, kind: str) -> Value | None:
    """The core's float32 value as the shortest decimal that reads back as it
    (0.70710677, not 0.7071067690849304)."""
    if value is None:
        return None
    return int(value) if kind == "integer" else float(str(np.float32(value)))


def _param(record: ParamRecord) -> Param:
    kind = record["kind"]
    return Param(record["key"], kind, _shortest(record["default"], kind), record["unit"],
                 low=record["low"], high=record["high"], high_per_rate=record["high_per_rate"],
                 low_samples=record["low_samples"], absolute=record["absolute"], rounds=record["rounds"],
                 note=record["note"], refuse_below=record["refuse_below"], refuse_above=record["refuse_above"],
                 example=_shortest(record["example"], kind), sizes_memory=record["sizes_memory"],
                 probe={k: float(str(np.float32(v))) for k, v in record["probe"].items()})


def _effect_type(record: EffectRecord) -> EffectType:
    acting = sorted((p for p in record["params"] if p["acts"]), key=lambda p: p["listed"])
    return EffectType(record["name"], record["family"], record["summary"], record["core"],
                      tuple(_param(p) for p in acting),
                      keys_read=tuple(p["key"] for p in record["params"]))


_TYPES = [_effect_type(record) for record in effect_catalog()]

# Every type name this build knows (the core's and the package's own), in
# catalogue order: family by family.
TYPE_NAMES: tuple[str, ...] = tuple(t.name for t in _TYPES)

EFFECTS: dict[str, EffectType] = {t.name: t for t in _TYPES}

# The types _ondra_core.process_pipeline knows, in its catalogue order.
CORE_TYPE_NAMES: tuple[str, ...] = tuple(t.name for t in _TYPES if t.core)


def is_available(type_name: str) -> bool:
    """Whether this build knows `type_name`: the catalogue is the native
    registry of types, so this is a look-up."""
    return type_name in EFFECTS
