"""Effect objects and the one checker behind them: every value given to an
effect (a keyword, an attribute, a key of a spec dict, a key of the command
line's chain, a live change of a stream) is checked here, against the
catalogue's numbers, with one set of messages.

- A key the type does not use raises UnknownKeyError (a TypeError) naming the
  closest valid key, or, with `lenient`, is dropped with an IgnoredKeyWarning.
- A value of the wrong kind raises TypeError naming the effect and the key.
- NaN, and a value outside the key's refused range (a frequency beyond 10
  MHz, a level beyond 1000 dB, an int too large for the core), raise
  ValueError naming the effect and the key: such a value never reaches the core.
- A value the core would clamp issues ClampWarning saying what it becomes.

The classes themselves (one per type) are published by ``ondra.effects``,
whose stub ``ondra/effects.pyi`` is generated from the catalogue by
``scripts/effects_stub.py``."""

from __future__ import annotations

import difflib
import html
import inspect
import math
import numbers
import operator
import os
import warnings
from collections.abc import Callable, Mapping
from typing import Any, ClassVar

from ondra.catalog import EFFECTS, EffectType, Param, fmt


class ClampWarning(UserWarning):
    """A parameter value the core would clamp; the message says what it becomes.
    ``warnings.simplefilter("error", ondra.ClampWarning)`` turns it into an error."""


class IgnoredKeyWarning(UserWarning):
    """A key the effect does not use, dropped because the chain was read leniently."""


class UnknownKeyError(TypeError):
    """A key the effect does not use (one it does not read, or one it reads
    without effect, like q on a shelf)."""


def class_name(type_name: str) -> str:
    """'peak_eq' -> 'PeakEq'."""
    return "".join(part[:1].upper() + part[1:] for part in type_name.split("_"))


# --- values, by kind ------------------------------------------------------------

def _shown(value: object) -> str:
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 10**15:
        digits = str(value)
        return f"{digits[:7]}...({len(digits.lstrip('-'))} digits)"
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        return fmt(float(value)) if math.isfinite(float(value)) else repr(float(value))
    return repr(value)


def _in_range(where: str, param: Param, value: Any) -> None:
    # Python compares ints and floats exactly, so an int too large for a
    # float is refused here rather than overflowing a conversion.
    if isinstance(value, numbers.Integral):
        outside = not param.refuse_below <= operator.index(value) <= param.refuse_above
    else:
        number = float(value)
        if math.isnan(number):
            raise ValueError(f"{where} is NaN (not a number)")
        outside = not param.refuse_below <= number <= param.refuse_above
    if outside:
        raise ValueError(f"{where}={_shown(value)} is outside {param.refused_text()}, the range it accepts")


def _checked(where: str, param: Param, value: object, kind: type, noun: str) -> Any:
    if isinstance(value, bool):
        raise TypeError(f"{where} must be a number, got {value!r}")
    if not isinstance(value, kind):
        raise TypeError(f"{where} must be {noun}, got {value!r}")
    _in_range(where, param, value)
    return value


def _number(where: str, param: Param, value: object) -> float:
    return float(_checked(where, param, value, numbers.Real, "a real number"))


def _integer(where: str, param: Param, value: object) -> int:
    return operator.index(_checked(where, param, value, numbers.Integral, "a whole number (an int)"))


def _audio(where: str, param: Param, value: object) -> object:
    """Audio for a key such as an impulse response: a path to a file, or
    (samples, sample_rate) with an integer rate of at least 1 Hz."""
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    if isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], numbers.Integral) \
            and not isinstance(value[1], bool) and operator.index(value[1]) >= 1:
        return value
    raise TypeError(f"{where} must be a path to an audio file or (samples, sample_rate), got {type(value).__name__}")


# The check of each kind of key the catalogue can declare: the value as the
# core reads it, or TypeError / ValueError naming the effect and the key.
VALUE_CHECKS: dict[str, Callable[[str, Param, object], object]] = {
    "number": _number,
    "integer": _integer,
    "audio": _audio,
}


def check_value(type_name: str, param: Param, value: object) -> object:
    where = f"{class_name(type_name)}: {param.name}"
    check = VALUE_CHECKS.get(param.kind)
    if check is None:
        raise TypeError(f"{where} takes values of kind {param.kind!r}, which this version of ondra cannot check")
    return check(where, param, value)


def clamp_note(type_name: str, param: Param, value: object, sample_rate: int | None) -> str | None:
    """A sentence saying what `value` becomes, when the core would clamp it
    (at `sample_rate`, or at every rate when None); None when it is used as
    given."""
    if not param.numeric or not param.clamped or not isinstance(value, (int, float)):
        return None
    x = abs(value) if param.absolute else value
    low, high = param.bounds(sample_rate)
    what = f"{class_name(type_name)}: {param.name}={fmt(value)}"
    if low is not None and x < low:
        return f"{what} is below {fmt(low)} and becomes {fmt(low)}"
    if high is not None and x > high:
        rate = f" ({fmt(param.high_per_rate)} x {sample_rate} Hz)" \
            if param.high_per_rate is not None and sample_rate is not None and high != param.high else ""
        return f"{what} is above {fmt(high)}{rate} and becomes {fmt(high)}"
    return None


def _unknown_key(info: EffectType, key: object, *, keyword: bool, ignored: bool = False) -> str:
    """What to say about a key `info` does not use: as Python says it of a
    keyword argument, or of a key of a spec (`ignored`: it is dropped)."""
    keys = [p.name for p in info.params]
    hint = difflib.get_close_matches(str(key), keys, n=1, cutoff=0.5)
    suggestion = f"; did you mean {hint[0]!r}?" if hint else ""
    known = f" (its keys: {', '.join(keys)})" if keys else " (it has no keys)"
    if keyword:
        return f"{class_name(info.name)}() got an unexpected keyword argument {key!r}{suggestion}{known}"
    return f"key {key!r} has no effect on {info.name}{' and is ignored' if ignored else ''}{suggestion}{known}"


def unknown_type(type_name: object) -> ValueError:
    hint = difflib.get_close_matches(str(type_name), list(EFFECT_CLASSES), n=1)
    suggestion = f" (did you mean {hint[0]!r}?)" if hint else ""
    return ValueError(f"unknown effect type {type_name!r}{suggestion}; valid types: {', '.join(EFFECT_CLASSES)}")


# --- the effect objects ----------------------------------------------------------

class Effect:
    """One effect of a chain: a type and the values of its keys. The
    subclasses in ``ondra.effects`` (one per type) take the keys as
    keyword-only arguments; values equal to the defaults are not stored."""

    type_name: ClassVar[str] = ""
    info: ClassVar[EffectType]
    _values: dict[str, object]

    def __init__(self, **params: Any) -> None:
        if not self.type_name:
            raise TypeError("Effect is abstract: use a class from ondra.effects or Effect.from_spec()")
        object.__setattr__(self, "_values", {})
        for key, value in params.items():
            self._set(key, value, keyword=True, stacklevel=3)  # the warning points at the caller's line

    def _set(self, key: str, value: object, *, keyword: bool, stacklevel: int, where: str = "",
             sample_rate: int | None = None, lenient: bool = False) -> None:
        """Checks and stores one value; warns (prefixed by `where`) about a
        clamp at `sample_rate`, or about a key dropped with `lenient`."""
        param = self.info.param(key)
        if param is None:
            if lenient:
                warnings.warn(where + _unknown_key(self.info, key, keyword=False, ignored=True),
                              IgnoredKeyWarning, stacklevel=stacklevel)
                return
            raise UnknownKeyError(where + _unknown_key(self.info, key, keyword=keyword))
        try:
            checked = check_value(self.type_name, param, value)
        except (TypeError, ValueError) as err:
            if not where:
                raise
            raise type(err)(where + str(err)) from None
        note = clamp_note(self.type_name, param, checked, sample_rate)
        if note is not None:
            warnings.warn(where + note, ClampWarning, stacklevel=stacklevel)
        if checked == param.default:
            self._values.pop(key, None)
        else:
            self._values[key] = checked

    def __getattr__(self, key: str) -> Any:
        info: EffectType | None = getattr(type(self), "info", None)
        param = info.param(key) if info is not None and not key.startswith("_") else None
        if param is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {key!r}")
        return self._values.get(key, param.default)

    def __setattr__(self, key: str, value: object) -> None:
        self._set(key, value, keyword=True, stacklevel=3)

    @classmethod
    def from_spec(cls, spec: Effect | Mapping[str, Any], *, lenient: bool = False) -> Effect:
        """The effect object of a spec dictionary ({"type": ..., key: value});
        an unknown type raises ValueError, an unknown key UnknownKeyError (a
        TypeError; with `lenient` it is dropped with IgnoredKeyWarning), a bad
        value TypeError or ValueError."""
        return make_effect(spec, lenient=lenient, stacklevel=3)

    def updated(self, values: Mapping[str, Any], *, where: str = "", sample_rate: int | None = None,
                stacklevel: int = 2) -> Effect:
        """A copy with `values` set, each checked as the keyword arguments are
        (warnings prefixed by `where`, clamps at `sample_rate` when known);
        the effect itself is left as it was."""
        effect = self.copy()
        for key, value in values.items():
            effect._set(key, value, keyword=True, stacklevel=stacklevel + 1, where=where, sample_rate=sample_rate)
        return effect

    def copy(self) -> Effect:
        """An equal effect (no check is repeated, no warning issued)."""
        return _rebuild(self.type_name, dict(self._values))

    def spec(self) -> dict[str, Any]:
        """The plain dictionary process_pipeline takes (keys left at their
        default are left out, which the core reads the same)."""
        return {"type": self.type_name, **self._given()}

    def _given(self) -> dict[str, object]:
        # The keys set away from their defaults, in the catalogue's order.
        return {p.name: self._values[p.name] for p in self.info.params if p.name in self._values}

    def params(self) -> dict[str, object]:
        """Every key's value, defaults included."""
        return {p.name: self._values.get(p.name, p.default) for p in self.info.params}

    def clamp_notes(self, sample_rate: int | None = None) -> list[str]:
        """What the core would clamp at this sample rate (every key, defaults included)."""
        notes = (clamp_note(self.type_name, p, v, sample_rate)
                 for p, v in zip(self.info.params, self.params().values()))
        return [n for n in notes if n is not None]

    def rate_notes(self, sample_rate: int) -> list[str]:
        """The clamps only `sample_rate` brings (a frequency above 0.499 x the
        rate, a delay under one sample): those not reported when the effect was made."""
        reported = set(self.clamp_notes(None))
        return [n for n in self.clamp_notes(sample_rate) if n not in reported]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Effect):
            return NotImplemented
        mine, theirs = self.spec(), other.spec()
        return mine.keys() == theirs.keys() and all(_same(mine[key], theirs[key]) for key in mine)

    __hash__ = None  # type: ignore[assignment]  # mutable, compared by content

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self._given().items())
        return f"{type(self).__name__}({args})"

    def _repr_html_(self) -> str:
        return f"<div><b>{html.escape(type(self).__name__)}</b> {html.escape(self.info.summary)}" \
               f"{_params_table(self)}</div>"

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt without warning again about clamps already reported.
        return (_rebuild, (self.type_name, dict(self._values)))


def _same(a: object, b: object) -> bool:
    """Equal values: numbers and paths as ==, audio given as (samples,
    sample_rate) by the samples' shape and values (an array's == is an array)."""
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(map(_same, a, b))
    if hasattr(a, "__array__") or hasattr(b, "__array__"):
        import numpy as np  # only audio keys hold arrays

        return bool(np.array_equal(np.asarray(a), np.asarray(b)))
    return bool(a == b)


def make_effect(spec: Effect | Mapping[str, Any], *, lenient: bool = False, where: str = "",
                stacklevel: int = 2) -> Effect:
    """The effect object of an item of a chain (an effect object is taken as
    it is); errors and warnings are prefixed by `where` ("effect #2: ")."""
    if isinstance(spec, Effect):
        return spec
    if not isinstance(spec, Mapping):
        raise TypeError(f"{where}an effect must be an ondra.effects object or a spec dict, got {spec!r:.80}")
    if "type" not in spec:
        raise ValueError(f"{where}effect spec {dict(spec)!r} has no 'type'")
    type_name = spec["type"]
    effect_class = EFFECT_CLASSES.get(type_name) if isinstance(type_name, str) else None
    if effect_class is None:
        raise ValueError(f"{where}{unknown_type(type_name)}")
    effect = effect_class.__new__(effect_class)
    object.__setattr__(effect, "_values", {})
    for key, value in spec.items():
        if key != "type":
            effect._set(str(key), value, keyword=False, stacklevel=stacklevel + 1, where=where, lenient=lenient)
    return effect


def _rebuild(type_name: str, values: dict[str, object]) -> Effect:
    effect = EFFECT_CLASSES[type_name].__new__(EFFECT_CLASSES[type_name])
    object.__setattr__(effect, "_values", dict(values))
    return effect


def _params_table(effect: Effect) -> str:
    rows = []
    for p, value in zip(effect.info.params, effect.params().values()):
        cell = f"<b>{html.escape(repr(value))}</b>" if p.name in effect._values else html.escape(repr(value))
        rows.append(f"<tr><td><code>{p.name}</code></td><td>{cell}</td><td>{html.escape(p.unit)}</td>"
                    f"<td>{html.escape(repr(p.default))}</td></tr>")
    if not rows:
        return ""
    return ("<table><tr><th>key</th><th>value</th><th>unit</th><th>default</th></tr>"
            + "".join(rows) + "</table>")


ANNOTATIONS = {"number": "float", "integer": "int", "audio": "str | os.PathLike[str] | tuple[Any, int] | None"}


def _doc(info: EffectType) -> str:
    lines = [f"{info.summary[:1].upper()}{info.summary[1:]} (type {info.name!r}).", ""]
    if info.params:
        lines.append("Keyword-only parameters:")
        for p in info.params:
            unit = f" {p.unit}" if p.unit else ""
            clamp = p.clamp_text()
            lines.append(f"    {p.name} ({ANNOTATIONS.get(p.kind, 'object')}, default {p.default!r}{unit})"
                         + ("" if clamp == "none" else f"; {clamp}"))
    else:
        lines.append("No parameters.")
    return "\n".join(lines)


def _signature(info: EffectType) -> inspect.Signature:
    types: dict[str, object] = {"number": float, "integer": int}
    return inspect.Signature(
        [inspect.Parameter(p.name, inspect.Parameter.KEYWORD_ONLY, default=p.default,
                           annotation=types.get(p.kind, ANNOTATIONS.get(p.kind, object))) for p in info.params],
        return_annotation=None,
    )


def _make_class(info: EffectType) -> type[Effect]:
    namespace = {
        "type_name": info.name,
        "info": info,
        "__doc__": _doc(info),
        "__signature__": _signature(info),
        "__module__": "ondra.effects",
        "__qualname__": class_name(info.name),
    }
    return type(class_name(info.name), (Effect,), namespace)


# Every catalogued type, in the catalogue's order.
EFFECT_CLASSES: dict[str, type[Effect]] = {name: _make_class(info) for name, info in EFFECTS.items()}
