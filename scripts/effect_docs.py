"""Writes the tables of docs/effect-types.md from the catalogue: run after
adding or changing an effect type (tests/test_docs.py fails while the file is
out of date).

    .venv/bin/python -P scripts/effect_docs.py

Only the regions between the markers below are written; the prose around
them is kept. A family without a region yet gets a new section at the end.
"""

from __future__ import annotations

import re
from pathlib import Path

from ondra.catalog import EFFECTS, Param, fmt

TARGET = Path(__file__).resolve().parents[1] / "docs" / "effect-types.md"
BEGIN = "<!-- generated: {name} -->"
END = "<!-- end generated -->"
REGION = re.compile(r"<!-- generated: (?P<name>[^>]*?) -->\n.*?<!-- end generated -->", re.S)


def key_text(p: Param) -> str:
    """'`frequency_hz` (1000 Hz; 5 Hz to 0.499 x sample rate (never below 5 Hz))'."""
    default = "" if p.default is None else f"{p.default:.10g}{' ' + p.unit if p.unit else ''}"
    kind = "" if p.kind == "number" else p.kind
    clamp = p.clamp_text()
    details = "; ".join(part for part in (default, kind, "" if clamp == "none" else clamp) if part)
    return f"`{p.name}` ({details})" if details else f"`{p.name}`"


def family_table(family: str) -> str:
    types = [t for t in EFFECTS.values() if t.family == family]
    rows = ["| type | keys (default; clamp) | what it does |", "|---|---|---|"]
    for t in types:
        keys = ", ".join(key_text(p) for p in t.params) or "none"
        where = "" if t.core else " (package only)"
        rows.append(f"| `{t.name}`{where} | {keys} | {t.summary} |")
    return "\n".join(rows)


def refused_table() -> str:
    """Each range outside which values are refused, with the keys that have it."""
    ranges: dict[str, list[str]] = {}
    for t in EFFECTS.values():
        for p in t.params:
            if p.numeric:
                names = ranges.setdefault(p.refused_text(), [])
                if p.name not in names:
                    names.append(p.name)
    rows = ["| accepted range | keys |", "|---|---|"]
    rows += [f"| {text} | {', '.join(f'`{n}`' for n in names)} |" for text, names in ranges.items()]
    return "\n".join(rows)


def regions() -> dict[str, str]:
    families = list(dict.fromkeys(t.family for t in EFFECTS.values()))
    return {"accepted ranges": refused_table(), **{family: family_table(family) for family in families}}


def section(name: str, body: str) -> str:
    return f"{BEGIN.format(name=name)}\n{body}\n{END}"


def docs_text(current: str) -> str:
    """`current` with every generated region written anew from the catalogue;
    a region whose family is gone is emptied, a new family is appended."""
    wanted = regions()
    seen: set[str] = set()

    def fill(match: re.Match[str]) -> str:
        name = match["name"]
        seen.add(name)
        return section(name, wanted.get(name, f"(no type of the family {name!r} in this build)"))

    text = REGION.sub(fill, current)
    for name, body in wanted.items():
        if name not in seen:
            text = text.rstrip("\n") + f"\n\n## {name[:1].upper()}{name[1:]}\n\n{section(name, body)}\n"
    return text


if __name__ == "__main__":
    TARGET.write_text(docs_text(TARGET.read_text(encoding="utf-8")), encoding="utf-8")
    print(f"wrote {TARGET}")
