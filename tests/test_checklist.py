"""Every registered effect type has what CONTRIBUTING.md's checklist for
adding a type asks for; a type added halfway fails here with the step that
is missing."""

import re
from pathlib import Path

import pytest

import test_invariance
from ondra.catalog import EFFECTS, TYPE_NAMES
from ondra.effect import VALUE_CHECKS, class_name

ROOT = Path(__file__).resolve().parents[1]
CHECKLIST = "CONTRIBUTING.md, 'Adding an effect type'"
STUB = (ROOT / "ondra" / "effects.pyi").read_text(encoding="utf-8")
DOCS = (ROOT / "docs" / "effect-types.md").read_text(encoding="utf-8")
PROSE = re.sub(r"<!-- generated: .*?<!-- end generated -->", "", DOCS, flags=re.S)
# Test modules that run every type alike; a type's own tests are elsewhere.
EVERY_TYPE = {"test_catalog.py", "test_checklist.py", "test_contract.py", "test_docs.py", "test_effects.py",
              "test_fuzz.py", "test_invariance.py", "test_stream.py", "test_cli.py", "test_library.py",
              "test_job.py", "test_batch.py", "test_dask.py", "test_module.py", "test_bench.py"}
OWN_TESTS = {p.name: p.read_text(encoding="utf-8") for p in (ROOT / "tests").glob("*.py")
             if p.name.startswith(("test_", "ref_")) and p.name not in EVERY_TYPE}


def test_the_checklist_is_in_contributing():
    text = (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")
    for step in ("1. **The effect.**", "2. **Its table.**", "3. **Its registration line.**", "4. **The stub.**",
                 "5. **The docs.**", "6. **The tests.**", "scripts/effects_stub.py", "scripts/effect_docs.py",
                 "pipeline/package/registry.hpp", "tests/test_stream_set.py"):
        assert step in text, step


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_every_type_has_what_the_checklist_asks_for(type_name):
    info = EFFECTS[type_name]
    for p in info.params:
        assert p.kind in VALUE_CHECKS, f"{type_name}.{p.name}: no check for keys of kind {p.kind!r}"
        if p.numeric:
            assert p.refuse_below <= min(p.default, p.example) and max(p.default, p.example) <= p.refuse_above, \
                f"{type_name}.{p.name}: its quantity's range must hold its default and example (step 2, {CHECKLIST})"
    stub = re.search(rf"^class {class_name(type_name)}\(Effect\):\n(.*?)(?=^class |\Z)", STUB, re.M | re.S)
    assert stub is not None and all(f"    {p.name}: " in stub[1] for p in info.params), \
        f"ondra/effects.pyi lacks {class_name(type_name)} or its keys: run scripts/effects_stub.py (step 4, {CHECKLIST})"
    assert f"| `{type_name}`" in DOCS, \
        f"docs/effect-types.md has no row for {type_name}: run scripts/effect_docs.py (step 5, {CHECKLIST})"
    assert f"`{type_name}`" in PROSE, \
        f"docs/effect-types.md does not describe {type_name} under its family's table (step 5, {CHECKLIST})"
    named = [name for name, text in OWN_TESTS.items() if f'"{type_name}"' in text or f"'{type_name}'" in text]
    assert named, f"no test of its own names {type_name}: add its float32 reference and tests (step 6, {CHECKLIST})"
    assert type_name in test_invariance.TYPE_NAMES  # the invariance test runs every registered type
