"""``ondra.Stream``: an effect chain whose state carries on from one chunk to
the next, with Chain's contracts: any form of chain, the same checks, and
the same array rules (1-D mono, integer PCM scaled to [-1, 1), float64,
non-contiguous arrays), with the layout fixed when the stream is built.

The work is done by ondra._native.Stream: the interpreter lock is released
while a chunk is processed, and a stream serves one call at a time (a second
thread calling it meanwhile gets RuntimeError)."""

from __future__ import annotations

import numbers
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from ondra import _native
from ondra.arrays import Frames, check_out, chunk_frames, sample_rate_of
from ondra.chain import Chain, ChainLike, as_chain, native_spec

TAIL_FRAMES_MAX = 2**31 - 1  # frames of one tail() call (about 12 hours at 48 kHz); call again for more

_FLOAT32 = np.dtype(np.float32)


class Stream:
    """Stream(chain, sample_rate, channels, block_size=2048, workers=1, *, channels_first=False)

    Feeding the chunks of a signal one after the other gives the samples the
    chain gives for the whole signal (dynamic_eq, which decides its gain per
    block, does so for chunks of whole blocks). Chunks are (frames, channels),
    or (channels, frames) with channels_first=True; a one-channel stream also
    takes 1-D chunks and gives 1-D results. `set` changes an effect's
    parameters from the next chunk on, without resetting any state."""

    def __init__(self, chain: ChainLike, sample_rate: int, channels: int, block_size: int = 2048,
                 workers: int = 1, *, channels_first: bool = False) -> None:
        checked = as_chain(chain, stacklevel=3)
        rate = sample_rate_of(sample_rate)
        if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)):
            raise TypeError(f"channels must be an integer, got {channels!r}")
        if channels < 1:
            raise ValueError(f"channels must be at least 1, got {channels!r}")
        # A copy: changing the caller's chain later changes nothing here.
        self._chain: Chain = checked.copy()
        self._chain.warn_rate_clamps(rate, stacklevel=3)
        self._channels_first = bool(channels_first)
        # The chunk shape that needs no conversion: (frames, channels) float32.
        self._direct_channels = -1 if self._channels_first else int(channels)
        try:
            self._native = _native.Stream(self._chain.native_specs(), rate, int(channels), block_size, workers)
        except MemoryError:
            raise self._chain.memory_error(rate, int(channels), block_size, workers) from None

    def process(self, chunk: npt.ArrayLike, *, out: npt.NDArray[np.float32] | None = None) -> Frames:
        """Processes the next chunk and returns the result in the chunk's
        layout: a new float32 array, or `out` (a writable C-contiguous float32
        array of the result's shape; it may be the chunk itself) filled in
        place. `chunk` is never modified unless it is `out`."""
        native = self._native
        if type(chunk) is np.ndarray and chunk.dtype is _FLOAT32 and chunk.ndim == 2 \
                and chunk.shape[1] == self._direct_channels:
            # The common case (a file's or a device's chunks): no conversion on this side.
            return native.process(chunk, out=out)
        frames, restore = chunk_frames(chunk, native.channels, self._channels_first)
        if out is None:
            return restore(native.process(frames))
        result_shape = restore(frames).shape  # a view: nothing is copied for it
        target = check_out(out, result_shape)
        if self._channels_first and native.channels > 1:
            np.copyto(target, native.process(frames).T)
        else:
            native.process(frames, out=target.reshape(frames.shape))
        return target

    def tail(self, frames: int) -> Frames:
        """Processes `frames` frames of silence (the chain rings out) and
        returns them in the stream's 2-D layout. `frames` is a whole number
        from 0 to TAIL_FRAMES_MAX per call (TypeError, ValueError)."""
        if isinstance(frames, bool) or not isinstance(frames, numbers.Integral):
            raise TypeError(f"Stream.tail: frames must be a whole number, not {frames!r:.40}")
        if not 0 <= frames <= TAIL_FRAMES_MAX:
            raise ValueError(f"Stream.tail: frames must be from 0 to {TAIL_FRAMES_MAX}, not {int(frames)}")
        ring = self._native.tail(int(frames))
        return np.ascontiguousarray(ring.T) if self._channels_first else ring

    def set(self, index: int, **values: Any) -> None:
        """Changes keys of effect `index` (counted from 0, negative from the
        end) from the next chunk on: ``stream.set(1, threshold_db=-30)``.

        The values are merged into the effect's current settings and checked
        as the effect objects check them (TypeError, ValueError, ClampWarning,
        at this stream's sample rate). No state is reset: filter memories,
        envelopes, delay lines and LFO phases carry on, and the new settings
        take effect at the next chunk's first frame, whatever the chunking
        before and after the change. A thread calling it while a chunk is
        processed gets RuntimeError, as for process."""
        count = len(self._chain)
        position = operator.index(index)
        if not -count <= position < count:
            raise IndexError(f"Stream.set: no effect {index} in a chain of {count} effect(s)")
        position %= count
        effect = self._chain[position].updated(values, where=f"effect #{position + 1}: ",
                                               sample_rate=self._native.sample_rate, stacklevel=3)
        change = getattr(self._native, "set", None)
        if change is None:
            raise NotImplementedError("this build's native Stream cannot change parameters while it runs")
        change(position, native_spec(effect))
        self._chain[position] = effect

    def reset(self) -> None:
        """Back to the silent state of a new stream (with the current settings)."""
        self._native.reset()

    @property
    def chain(self) -> Chain:
        """A copy of the chain with its current settings."""
        return self._chain.copy()

    @property
    def latency(self) -> int:
        """Frames by which the output lags the input (look-ahead effects); 0
        when this build's native stream does not say."""
        return int(getattr(self._native, "latency", 0))

    @property
    def frames(self) -> int:
        """Frames processed since construction or the last reset."""
        return self._native.frames

    @property
    def sample_rate(self) -> int:
        return self._native.sample_rate

    @property
    def channels(self) -> int:
        return self._native.channels

    @property
    def channels_first(self) -> bool:
        return self._channels_first

    @property
    def block_size(self) -> int:
        return self._native.block_size

    @property
    def workers(self) -> int:
        return self._native.workers

    def __len__(self) -> int:
        return len(self._chain)

    def __repr__(self) -> str:
        layout = f"({self.channels}, frames)" if self._channels_first else f"(frames, {self.channels})"
        return (f"<ondra.Stream: {self._chain.describe()}; {self.sample_rate} Hz, {layout}, "
                f"{self.frames} frames processed>")
