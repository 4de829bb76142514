"""Writes ondra/effects.pyi from the catalogue: run after adding or changing an
effect type (tests/test_effects.py fails while the stub is out of date).

    .venv/bin/python scripts/effects_stub.py
"""

from pathlib import Path

from ondra._effects import stub_text

target = Path(__file__).resolve().parents[1] / "ondra" / "effects.pyi"
target.write_text(stub_text(), encoding="utf-8")
print(f"wrote {target}")
