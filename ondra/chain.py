"""Effect chains from the command line: JSON files and ``-e TYPE key=value``
options, checked against the catalogue before any audio is read."""

from __future__ import annotations

import difflib
import json
import math
from pathlib import Path
from typing import Any

from ondra._effects import clamp_note
from ondra.catalog import EFFECTS, TYPE_NAMES, is_available

Spec = dict[str, Any]


class ChainError(ValueError):
    """A chain that cannot be run as given (a usage error)."""


def parse_value(text: str) -> int | float | str:
    """'2' -> 2, '-6.5' -> -6.5, 'inf' -> inf; anything else stays text (and is
    reported by validation)."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def effect_from_tokens(tokens: list[str]) -> Spec:
    """['compressor', 'ratio=4', 'threshold_db=-20'] -> a spec dict."""
    if not tokens:
        raise ChainError("-e needs an effect type, e.g. -e gain db=-6")
    spec: Spec = {"type": tokens[0]}
    for token in tokens[1:]:
        key, sep, value = token.partition("=")
        if not sep or not key:
            raise ChainError(f"-e {tokens[0]}: expected key=value, got {token!r}")
        spec[key] = parse_value(value)
    return spec


def load_chain_file(path: str | Path) -> list[Spec]:
    try:
        text = Path(path).read_text(encoding="utf-8")
    except OSError as err:
        raise ChainError(f"cannot read chain file {path}: {err.strerror or err}") from err
    return parse_chain_json(text, f"chain file {path}")


def parse_chain_json(text: str, source: str) -> list[Spec]:
    """The spec dicts of a JSON list of effect objects (or of one object);
    `source` names the text in errors ('chain file x.json')."""
    try:
        data = json.loads(text)
    except json.JSONDecodeError as err:
        raise ChainError(f"{source} is not valid JSON: {err}") from err
    if isinstance(data, dict):
        data = [data]
    if not isinstance(data, list) or not all(isinstance(item, dict) for item in data):
        raise ChainError(f"{source} must hold a JSON list of effect objects")
    return data


def _is_number(value: Any) -> bool:
    # The core reads bools as 0/1 too.
    return isinstance(value, (int, float))


def validate_chain(specs: list[Spec], *, lenient: bool = False, sample_rate: int | None = None) -> list[str]:
    """Raises ChainError for a chain the core would refuse or a key it would
    silently ignore (with `lenient`, such a key is only warned about); returns
    warnings for NaN values and for values the core would clamp (at
    `sample_rate`, when given)."""
    warnings: list[str] = []
    available = [name for name in TYPE_NAMES if is_available(name)]
    for position, spec in enumerate(specs, start=1):
        where = f"effect #{position}"
        type_name = spec.get("type")
        if type_name is None:
            raise ChainError(f"{where}: missing 'type'")
        if not isinstance(type_name, str) or not is_available(type_name):
            hint = difflib.get_close_matches(str(type_name), available, n=1)
            suggestion = f" (did you mean {hint[0]!r}?)" if hint else ""
            raise ChainError(
                f"{where}: unknown effect type {type_name!r}{suggestion}; valid types: {', '.join(available)}"
            )
        info = EFFECTS.get(type_name)
        where = f"{where} ({type_name})"
        for key, value in spec.items():
            if key == "type":
                continue
            param = info.param(key) if info else None
            if param is None:
                if info is None:
                    continue
                keys = [p.name for p in info.params]
                hint = difflib.get_close_matches(key, keys, n=1, cutoff=0.5)
                suggestion = f"; did you mean {hint[0]!r}?" if hint else ""
                known = f" (its keys: {', '.join(keys)})" if keys else " (it has no keys)"
                message = f"{where}: key {key!r} has no effect on {type_name}"
                if not lenient:
                    raise ChainError(f"{message}{suggestion}{known} (--lenient ignores it with a warning)")
                warnings.append(f"{message} and is ignored{suggestion}{known}")
                continue
            if param.integer:
                if isinstance(value, bool) or not isinstance(value, int):
                    raise ChainError(f"{where}: {key!r} must be a whole number, got {value!r}")
            elif not _is_number(value):
                raise ChainError(f"{where}: {key!r} must be a number, got {value!r}")
            elif isinstance(value, float) and math.isnan(value):
                warnings.append(f"{where}: {key!r} is NaN")
            note = clamp_note(type_name, param, value, sample_rate)
            if note is not None:
                warnings.append(f"{where}: {note}")
    return warnings


def describe_chain(specs: list[Spec]) -> str:
    parts = []
    for spec in specs:
        params = " ".join(f"{k}={v}" for k, v in spec.items() if k != "type")
        parts.append(f"{spec['type']}({params})" if params else str(spec["type"]))
    return " -> ".join(parts) if parts else "(empty chain)"


def rate_warnings(specs: list[Spec], sample_rate: int) -> list[str]:
    """The warnings only the file's sample rate brings (a frequency above
    0.499 x the rate, a delay under one sample), for a chain already checked
    without it: what the command prints once it has opened an input."""
    without_rate = set(validate_chain(specs, lenient=True))
    return [w for w in validate_chain(specs, lenient=True, sample_rate=sample_rate) if w not in without_rate]
