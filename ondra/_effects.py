"""Effect objects generated from the catalogue: one class per effect type,
with keyword-only parameters checked when they are set.

The classes themselves are made in ``ondra.effects`` (whose stub,
``ondra/effects.pyi``, is generated from the same catalogue by
``scripts/effects_stub.py``); this module holds the machinery, so the type
checker sees it."""

from __future__ import annotations

import difflib
import html
import inspect
import math
import numbers
import operator
import re
import warnings
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, ClassVar

from ondra.catalog import EFFECTS, EffectType, Param


class ClampWarning(UserWarning):
    """A parameter value the core would clamp; the message says what it becomes.
    ``warnings.simplefilter("error", ondra.ClampWarning)`` turns it into an error."""


def class_name(type_name: str) -> str:
    """'peak_eq' -> 'PeakEq'."""
    return "".join(part[:1].upper() + part[1:] for part in type_name.split("_"))


# --- clamps, read from the catalogue's words ----------------------------------------

_NUMBER = r"(-?\d+(?:\.\d+)?)"


@dataclass(frozen=True)
class Limits:
    """What the core does to a key's value before using it. Bounds are in the
    key's own unit; `high_per_rate` is a fraction of the sample rate (Hz keys);
    `min_samples` is a lower bound in samples (ms keys)."""

    low: float | None = None
    high: float | None = None
    high_per_rate: float | None = None
    min_samples: float | None = None
    absolute: bool = False  # the core takes the absolute value first

    @property
    def bounded(self) -> bool:
        return (self.low, self.high, self.high_per_rate, self.min_samples) != (None, None, None, None)


def limits_of(param: Param) -> Limits:
    """Reads the clamp the catalogue states in words ("0 to 1", "at least 0.01",
    "5 Hz to 0.499 x sample rate", "clamped to [-1, 2]", "below 0.001 ms counts
    as 0.001 ms", "... at least 1 sample"). The test suite checks every bound
    read here against the core, so a reworded clamp cannot go unnoticed."""
    text = param.clamp.strip()
    if not text or text.startswith("none"):
        return Limits()
    low: float | None = None
    high: float | None = None
    per_rate: float | None = None
    min_samples: float | None = None
    if m := re.search(_NUMBER + r"(?: ?\w+)? to " + _NUMBER + r" x sample rate", text):
        low, per_rate = float(m[1]), float(m[2])
    elif m := re.search(r"\[" + _NUMBER + r", " + _NUMBER + r"\]", text):
        low, high = float(m[1]), float(m[2])
    elif m := re.match(_NUMBER + r" to " + _NUMBER, text):
        low, high = float(m[1]), float(m[2])
    elif m := re.search(r"(?:at least|counts as) " + _NUMBER + r"(?! sample)", text):
        low = float(m[1])
    if m := re.search(r"\b" + _NUMBER + r" sample", text):
        min_samples = float(m[1])
    limits = Limits(low, high, per_rate, min_samples, absolute=text.startswith("absolute value"))
    if not limits.bounded:
        raise ValueError(f"cannot read the clamp of {param.name!r}: {param.clamp!r}")
    return limits


def _fmt(value: float) -> str:
    # 23952, 11002.95, 0.0208: enough digits for a bound, none of the float noise.
    return f"{round(value, 4):.10g}"


def clamp_note(type_name: str, param: Param, value: float, sample_rate: int | None) -> str | None:
    """A sentence saying what `value` becomes, when the core would clamp it;
    None when it is used as given (or is NaN, which the clamps pass on)."""
    limits = limits_of(param)
    if not limits.bounded or math.isnan(value):
        return None
    x = abs(value) if limits.absolute else value
    low, high = limits.low, limits.high
    what = f"{class_name(type_name)}: {param.name}={_fmt(value)}"
    if sample_rate is not None:
        if limits.high_per_rate is not None:
            limit = limits.high_per_rate * sample_rate
            if low is None or limit >= low:
                high = limit
        if limits.min_samples is not None:
            floor = limits.min_samples * 1000.0 / sample_rate  # ms
            low = floor if low is None else max(low, floor)
    if low is not None and x < low:
        return f"{what} is below {_fmt(low)} and becomes {_fmt(low)}"
    if high is not None and x > high:
        rate = f" (0.499 x {sample_rate} Hz)" if limits.high_per_rate is not None else ""
        return f"{what} is above {_fmt(high)}{rate} and becomes {_fmt(high)}"
    return None


# --- the effect objects ----------------------------------------------------------

def _check_value(type_name: str, param: Param, value: object) -> float | int:
    """The value as the core reads it (a Python int or float), or TypeError
    naming the effect and the key."""
    where = f"{class_name(type_name)}: {param.name}"
    if isinstance(value, bool):
        raise TypeError(f"{where} must be a number, got {value!r}")
    if param.integer:
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"{where} must be a whole number (an int), got {value!r}")
        return operator.index(value)
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{where} must be a real number, got {value!r}")
    return float(value)


def _unknown_key(type_name: str, key: object, info: EffectType) -> TypeError:
    keys = [p.name for p in info.params]
    hint = difflib.get_close_matches(str(key), keys, n=1, cutoff=0.5)
    suggestion = f"; did you mean {hint[0]!r}?" if hint else ""
    known = f" (its keys: {', '.join(keys)})" if keys else " (it has no keys)"
    return TypeError(f"{class_name(type_name)}() got an unexpected keyword argument {key!r}{suggestion}{known}")


class Effect:
    """One effect of a chain: a type and the values of its keys. The
    subclasses in ``ondra.effects`` (one per type) take the keys as
    keyword-only arguments; values equal to the defaults are not stored."""

    type_name: ClassVar[str] = ""
    info: ClassVar[EffectType]
    _values: dict[str, float | int]

    def __init__(self, **params: Any) -> None:
        if not self.type_name:
            raise TypeError("Effect is abstract: use a class from ondra.effects or Effect.from_spec()")
        object.__setattr__(self, "_values", {})
        for key, value in params.items():
            self._set(key, value, stacklevel=3)  # the warning points at the caller's line

    def _set(self, key: str, value: object, stacklevel: int) -> None:
        param = self.info.param(key)
        if param is None:
            raise _unknown_key(self.type_name, key, self.info)
        checked = _check_value(self.type_name, param, value)
        note = clamp_note(self.type_name, param, checked, None)
        if note is not None:
            warnings.warn(note, ClampWarning, stacklevel=stacklevel)
        if checked == param.default:
            self._values.pop(key, None)
        else:
            self._values[key] = checked

    def __getattr__(self, key: str) -> float | int:
        info: EffectType | None = getattr(type(self), "info", None)
        param = info.param(key) if info is not None and not key.startswith("_") else None
        if param is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {key!r}")
        return self._values.get(key, param.default)

    def __setattr__(self, key: str, value: object) -> None:
        self._set(key, value, stacklevel=3)

    @classmethod
    def from_spec(cls, spec: Effect | Mapping[str, Any]) -> Effect:
        """The effect object of a spec dictionary ({"type": ..., key: value});
        an unknown type raises ValueError, an unknown key or a bad value TypeError."""
        if isinstance(spec, Effect):
            return spec
        if not isinstance(spec, Mapping):
            raise TypeError(f"an effect must be an ondra.effects object or a spec dict, got {spec!r}")
        if "type" not in spec:
            raise ValueError(f"effect spec {dict(spec)!r} has no 'type'")
        type_name = spec["type"]
        effect_class = EFFECT_CLASSES.get(type_name) if isinstance(type_name, str) else None
        if effect_class is None:
            hint = difflib.get_close_matches(str(type_name), list(EFFECT_CLASSES), n=1)
            suggestion = f" (did you mean {hint[0]!r}?)" if hint else ""
            raise ValueError(f"unknown effect type {type_name!r}{suggestion}; "
                             f"valid types: {', '.join(EFFECT_CLASSES)}")
        return effect_class(**{k: v for k, v in spec.items() if k != "type"})

    def spec(self) -> dict[str, Any]:
        """The plain dictionary process_pipeline takes (keys left at their
        default are left out, which the core reads the same)."""
        return {"type": self.type_name, **self._given()}

    def _given(self) -> dict[str, float | int]:
        # The keys set away from their defaults, in the catalogue's order.
        return {p.name: self._values[p.name] for p in self.info.params if p.name in self._values}

    def params(self) -> dict[str, float | int]:
        """Every key's value, defaults included."""
        return {p.name: self._values.get(p.name, p.default) for p in self.info.params}

    def clamp_notes(self, sample_rate: int | None = None) -> list[str]:
        """What the core would clamp at this sample rate (every key, defaults included)."""
        notes = (clamp_note(self.type_name, p, v, sample_rate)
                 for p, v in zip(self.info.params, self.params().values()))
        return [n for n in notes if n is not None]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Effect):
            return NotImplemented
        return self.spec() == other.spec()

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


def _rebuild(type_name: str, values: dict[str, float | int]) -> Effect:
    effect = EFFECT_CLASSES[type_name].__new__(EFFECT_CLASSES[type_name])
    object.__setattr__(effect, "_values", dict(values))
    return effect


def _params_table(effect: Effect) -> str:
    rows = []
    for p in effect.info.params:
        value = effect.params()[p.name]
        changed = p.name in effect._values
        cell = f"<b>{value!r}</b>" if changed else repr(value)
        rows.append(f"<tr><td><code>{p.name}</code></td><td>{cell}</td><td>{html.escape(p.unit)}</td>"
                    f"<td>{html.escape(repr(p.default))}</td></tr>")
    if not rows:
        return ""
    return ("<table><tr><th>key</th><th>value</th><th>unit</th><th>default</th></tr>"
            + "".join(rows) + "</table>")


def _doc(info: EffectType) -> str:
    lines = [f"{info.summary[:1].upper()}{info.summary[1:]} (type {info.name!r}).", ""]
    if info.params:
        lines.append("Keyword-only parameters:")
        for p in info.params:
            unit = f" {p.unit}" if p.unit else ""
            kind = "int" if p.integer else "float"
            clamp = f"; {p.clamp}" if p.clamp and p.clamp != "none" else ""
            lines.append(f"    {p.name} ({kind}, default {p.default!r}{unit}){clamp}")
    else:
        lines.append("No parameters.")
    return "\n".join(lines)


def _signature(info: EffectType) -> inspect.Signature:
    return inspect.Signature(
        [inspect.Parameter(p.name, inspect.Parameter.KEYWORD_ONLY, default=p.default,
                           annotation=int if p.integer else float) for p in info.params],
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


def stub_text() -> str:
    """The text of ondra/effects.pyi: one typed class per catalogued type."""
    out = [
        '"""Generated by scripts/effects_stub.py from ondra/catalog.py; do not edit."""',
        "",
        "from typing import ClassVar",
        "",
        "from ondra._effects import ClampWarning as ClampWarning",
        "from ondra._effects import Effect as Effect",
        "",
        "__all__ = [" + ", ".join(f'"{n}"' for n in stub_all()) + "]",
    ]
    for name, info in EFFECTS.items():
        out += ["", "", f"class {class_name(name)}(Effect):"]
        out.append(f'    """{info.summary[:1].upper()}{info.summary[1:]}."""')
        out.append("")
        out.append("    type_name: ClassVar[str]")
        for p in info.params:
            out.append(f"    {p.name}: {'int' if p.integer else 'float'}")
        if info.params:
            args = ", ".join(f"{p.name}: {'int' if p.integer else 'float'} = {p.default!r}" for p in info.params)
            out.append(f"    def __init__(self, *, {args}) -> None: ...")
        else:
            out.append("    def __init__(self) -> None: ...")
    return "\n".join(out) + "\n"


def stub_all() -> list[str]:
    return ["ClampWarning", "Effect", *(class_name(n) for n in EFFECTS)]
