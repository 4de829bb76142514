"""``ondra.Chain``: a list of effect objects that processes arrays, streams,
saves itself as the JSON the command line's ``--chain`` reads, and pickles."""

from __future__ import annotations

import html
import json
import os
import warnings
from collections.abc import Iterable, Iterator, Mapping, MutableSequence
from pathlib import Path
from typing import Any, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

from ondra._effects import ClampWarning, Effect
from ondra._native import Stream, process
from ondra.arrays import as_frames, sample_rate_of
from ondra.chain import parse_chain_json

EffectLike = Effect | Mapping[str, Any]


class Chain(MutableSequence[Effect]):
    """Effects in order: ``Chain([Compressor(threshold_db=-20), {"type": "limiter"}])``.

    Items may be given as ondra.effects objects or spec dicts; dicts become
    objects (an unknown type raises ValueError, an unknown key or a bad value
    TypeError). Indexing, slicing, append, insert, extend, ``+`` and ``del``
    work as on a list; two chains are equal when their effects are."""

    def __init__(self, effects: Iterable[EffectLike] = ()) -> None:
        self._effects: list[Effect] = [Effect.from_spec(e) for e in effects]

    # --- the sequence -------------------------------------------------------------
    @overload
    def __getitem__(self, index: SupportsIndex) -> Effect: ...
    @overload
    def __getitem__(self, index: slice) -> Chain: ...
    def __getitem__(self, index: SupportsIndex | slice) -> Effect | Chain:
        if isinstance(index, slice):
            return Chain(self._effects[index])
        return self._effects[index]

    @overload
    def __setitem__(self, index: SupportsIndex, value: EffectLike) -> None: ...
    @overload
    def __setitem__(self, index: slice, value: Iterable[EffectLike]) -> None: ...
    def __setitem__(self, index: SupportsIndex | slice, value: Any) -> None:
        if isinstance(index, slice):
            self._effects[index] = [Effect.from_spec(e) for e in value]
        else:
            self._effects[index] = Effect.from_spec(value)

    def __delitem__(self, index: SupportsIndex | slice) -> None:
        del self._effects[index]

    def __len__(self) -> int:
        return len(self._effects)

    def __iter__(self) -> Iterator[Effect]:
        return iter(self._effects)

    def insert(self, index: int, value: EffectLike) -> None:
        self._effects.insert(index, Effect.from_spec(value))

    def __add__(self, other: Iterable[EffectLike]) -> Chain:
        return Chain([*self._effects, *other])

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Chain):
            return self._effects == other._effects
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # mutable, compared by content

    def __repr__(self) -> str:
        return f"Chain([{', '.join(map(repr, self._effects))}])"

    def _repr_html_(self) -> str:
        if not self._effects:
            return "<div><b>Chain</b> (empty)</div>"
        items = "".join(f"<li>{e._repr_html_()}</li>" for e in self._effects)
        return f"<div><b>Chain</b> of {len(self)} effect(s)<ol>{items}</ol></div>"

    # --- specs and JSON -----------------------------------------------------------------
    def specs(self) -> list[dict[str, Any]]:
        """The list of spec dicts process_pipeline takes."""
        return [e.spec() for e in self._effects]

    def to_json(self, path: str | os.PathLike[str] | None = None, *, indent: int | None = 2) -> str:
        """The chain as JSON (a list of spec objects: what ``ondra process --chain``
        reads); also written to `path` when one is given."""
        text = json.dumps(self.specs(), indent=indent)
        if path is not None:
            Path(path).write_text(text + "\n", encoding="utf-8")
        return text

    @classmethod
    def from_json(cls, text_or_path: str | os.PathLike[str]) -> Chain:
        """A chain from JSON text, or from a file holding it (a string that does
        not start with '[' or '{' is taken for a path)."""
        if isinstance(text_or_path, str) and text_or_path.lstrip()[:1] in ("[", "{"):
            return cls(parse_chain_json(text_or_path, "chain JSON"))
        path = Path(text_or_path)
        try:
            text = path.read_text(encoding="utf-8")
        except OSError as err:
            raise OSError(err.errno, f"cannot read chain file {path}: {err.strerror or err}") from err
        return cls(parse_chain_json(text, f"chain file {path}"))

    # --- processing ----------------------------------------------------------------------
    def warn_clamps(self, sample_rate: int | None, *, stacklevel: int = 2) -> None:
        """Issues ClampWarning for every value the core would clamp at this rate."""
        for position, effect in enumerate(self._effects, start=1):
            for note in effect.clamp_notes(sample_rate):
                warnings.warn(f"effect #{position}: {note}", ClampWarning, stacklevel=stacklevel + 1)

    def __call__(self, audio: npt.ArrayLike, sample_rate: int, *, block_size: int = 2048, workers: int = 1,
                 channels_first: bool | None = None) -> npt.NDArray[np.float32]:
        """Processes `audio` and returns a new float32 array in the same layout.

        1-D audio is mono; 2-D is (frames, channels), or (channels, frames) with
        channels_first=True. A 2-D array that looks channels-first raises
        ValueError unless channels_first is given either way. Integer PCM
        (int8, int16, int32, uint8) is scaled to [-1, 1). Frequencies above
        0.499 x sample_rate issue ClampWarning. Effects that look ahead
        (true_peak_limiter) are compensated: the output stays aligned."""
        rate = sample_rate_of(sample_rate)
        frames, restore = as_frames(audio, channels_first)
        self._warn_rate_clamps(rate)
        specs: list[object] = [*self.specs()]
        return restore(process(frames, rate, specs, block_size, workers))

    def _warn_rate_clamps(self, sample_rate: int) -> None:
        # Clamps that do not depend on the rate were reported when the effect was made.
        for position, effect in enumerate(self._effects, start=1):
            reported = set(effect.clamp_notes(None))
            for note in (n for n in effect.clamp_notes(sample_rate) if n not in reported):
                warnings.warn(f"effect #{position}: {note}", ClampWarning, stacklevel=3)

    def stream(self, sample_rate: int, channels: int, *, block_size: int = 2048, workers: int = 1) -> Stream:
        """An ondra.Stream of this chain: feed it (frames, channels) chunks one
        after the other; its state carries on between them."""
        rate = sample_rate_of(sample_rate)
        self._warn_rate_clamps(rate)
        specs: list[object] = [*self.specs()]
        return Stream(specs, rate, channels, block_size, workers)


def validate(chain: Iterable[EffectLike] | Chain, sample_rate: int | None = None) -> Chain:
    """Checks a chain (effect objects or spec dicts) without processing audio:
    raises ValueError for an unknown type, TypeError for an unknown key or a
    value of the wrong type, issues ClampWarning for every value the core would
    clamp (at `sample_rate`, when given), and returns it as a Chain."""
    if isinstance(chain, Chain):
        checked = chain
    else:
        with warnings.catch_warnings():  # reported once, below, with positions
            warnings.simplefilter("ignore", ClampWarning)
            checked = Chain(chain)
    checked.warn_clamps(None if sample_rate is None else sample_rate_of(sample_rate))
    return checked
