"""The array rules of the library face: what layouts and sample types the
functions taking audio accept (Chain, Stream, the meters, plots, files), and
how the result is given back."""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

Frames = npt.NDArray[np.float32]

# Integer PCM: full scale of each type, so that the result lies in [-1, 1).
_PCM_SCALE = {np.dtype(np.int8): 2.0**7, np.dtype(np.int16): 2.0**15, np.dtype(np.int32): 2.0**31}
_UINT8_OFFSET = 128.0

# A 2-D array with at most this many rows and at least this many times more
# columns than rows is taken for channels-first (torchaudio, librosa) unless
# the caller says which layout it is.
_MAX_GUESSED_CHANNELS = 8
_COLUMNS_PER_ROW = 16


def to_float32(audio: npt.ArrayLike, what: str = "audio") -> npt.NDArray[np.float32]:
    """The samples as float32; integer PCM (int8, int16, int32, uint8) scaled
    to [-1, 1). Other kinds raise TypeError. Never modifies `audio`."""
    array = np.asarray(audio)
    dtype = array.dtype
    if dtype.kind == "f":
        return array.astype(np.float32, copy=False)
    if dtype in _PCM_SCALE:
        return (array.astype(np.float64) / _PCM_SCALE[dtype]).astype(np.float32)
    if dtype == np.uint8:
        return ((array.astype(np.float64) - _UINT8_OFFSET) / _UINT8_OFFSET).astype(np.float32)
    if dtype.kind in "iu":
        raise TypeError(f"{what}: integer samples of type {dtype} are not PCM audio this library knows "
                        "(int8, int16, int32 and uint8 are scaled to [-1, 1)); convert to float32 first")
    raise TypeError(f"{what}: samples of type {dtype} are not audio (give real numbers: float or integer PCM)")


def as_frames(audio: npt.ArrayLike, channels_first: bool | None = None,
              what: str = "audio") -> tuple[Frames, Callable[[Frames], Frames]]:
    """The audio as a C-contiguous float32 (frames, channels) array, and the
    function that gives a result of that layout back in the caller's layout.

    1-D is mono (and comes back 1-D). 2-D is (frames, channels), or (channels,
    frames) with channels_first=True. When channels_first is None, an array
    that looks channels-first (<= 8 rows, many times more columns) is refused
    with ValueError: pass channels_first=True, or False to say it is meant."""
    samples = to_float32(audio, what)
    if samples.ndim == 1:
        return np.ascontiguousarray(samples[:, None]), _mono
    if samples.ndim != 2:
        raise ValueError(f"{what} must be 1-D (mono) or 2-D (frames, channels), got shape {samples.shape}")
    rows, columns = samples.shape
    if channels_first is None and rows <= _MAX_GUESSED_CHANNELS and columns >= _COLUMNS_PER_ROW * max(rows, 1) \
            and columns > _MAX_GUESSED_CHANNELS:
        raise ValueError(
            f"{what} of shape {samples.shape} looks channels-first ({rows} channel(s) of {columns} frames); "
            "pass channels_first=True to process it as (channels, frames), or channels_first=False "
            f"if it really is {rows} frame(s) of {columns} channels")
    if channels_first:
        return np.ascontiguousarray(samples.T), _transposed
    return np.ascontiguousarray(samples), _same


def chunk_frames(chunk: npt.ArrayLike, channels: int, channels_first: bool,
                 what: str = "chunk") -> tuple[Frames, Callable[[Frames], Frames]]:
    """A chunk of a stream whose layout was fixed when it was built, as
    as_frames gives it: (frames, channels), or (channels, frames) with
    channels_first; 1-D is mono and fits a one-channel stream. The samples
    are converted as to_float32 converts them. A chunk that does not fit
    raises ValueError naming its shape and the stream's."""
    array = np.asarray(chunk)
    if array.ndim == 1 and channels == 1:
        return np.ascontiguousarray(to_float32(array, what)[:, None]), _mono
    if array.ndim != 2 or array.shape[0 if channels_first else 1] != channels:
        expected = f"({channels}, frames)" if channels_first else f"(frames, {channels})"
        raise ValueError(f"{what} of shape {array.shape} does not fit this stream, which takes {expected}"
                         + (" or 1-D (frames,)" if channels == 1 else ""))
    samples = to_float32(array, what)
    if channels_first:
        return np.ascontiguousarray(samples.T), _transposed
    return np.ascontiguousarray(samples), _same


def check_out(out: object, shape: tuple[int, ...]) -> Frames:
    """`out` when it can take a result of `shape`: a writable C-contiguous
    float32 NumPy array of that shape; TypeError or ValueError otherwise."""
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a NumPy float32 array.")
    if out.dtype != np.float32:
        raise TypeError(f"out must be a float32 array, not {out.dtype}.")
    if out.shape != shape:
        raise ValueError(f"out must have the chunk's shape {shape}.")
    if not (out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be a writable C-contiguous array.")
    return out


def _mono(out: Frames) -> Frames:
    return out[:, 0]


def _transposed(out: Frames) -> Frames:
    return np.ascontiguousarray(out.T)


def _same(out: Frames) -> Frames:
    return out


def sample_rate_of(sample_rate: Any) -> int:
    """An integer sample rate of at least 1 Hz (a float is refused, as the core refuses it)."""
    try:
        if isinstance(sample_rate, bool):
            raise TypeError
        rate = operator.index(sample_rate)
    except TypeError:
        raise TypeError(f"sample_rate must be an integer number of Hz, got {sample_rate!r}") from None
    if rate < 1:
        raise ValueError(f"sample_rate must be at least 1 Hz, got {sample_rate!r}")
    return rate
