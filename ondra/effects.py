"""One class per effect type, made from the catalogue (ondra/catalog.py):
``Gain(db=-6)``, ``Compressor(threshold_db=-20, ratio=3)``, ``PeakEq(...)``.

Parameters are keyword-only, with their defaults and units in the signature
and the doc string; ``ondra/effects.pyi`` types them for editors and mypy
(``scripts/effects_stub.py`` writes it). The checks behind them are
ondra.effect's: an unknown keyword or a value of the wrong type raises
TypeError, NaN or a value outside the key's range ValueError, and a value the
core would clamp issues ondra.ClampWarning. A type the native registry gains
appears here without any edit."""

from ondra.effect import EFFECT_CLASSES, ClampWarning, Effect, class_name

globals().update({class_name(name): cls for name, cls in EFFECT_CLASSES.items()})

__all__ = ["ClampWarning", "Effect", *(class_name(name) for name in EFFECT_CLASSES)]
