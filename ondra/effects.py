"""One class per effect type, generated from the catalogue (ondra/catalog.py):
``Gain(db=-6)``, ``Compressor(threshold_db=-20, ratio=3)``, ``PeakEq(...)``.

Parameters are keyword-only, with their defaults and units in the signature
and the doc string; ``ondra/effects.pyi`` types them for editors and mypy.
An unknown keyword or a value of the wrong type raises TypeError; a value the
core would clamp issues ondra.ClampWarning."""

from ondra._effects import EFFECT_CLASSES, ClampWarning, Effect, class_name

globals().update({class_name(name): cls for name, cls in EFFECT_CLASSES.items()})

__all__ = ["ClampWarning", "Effect", *(class_name(name) for name in EFFECT_CLASSES)]
