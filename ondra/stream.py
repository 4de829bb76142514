"""``ondra.Stream``: an effect chain whose state carries on from one chunk to
the next, with Chain's contracts: any form of chain, the same checks, and
the same array rules (1-D mono, integer PCM scaled to [-1, 1), float64,
non-contiguous arrays), with the layout fixed when the stream is built.

The work is done by ondra._native.Stream: the interpreter lock is released
while a chunk is processed, and a stream serves one call at a time (a second
thread calling it meanwhile gets RuntimeError)."""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from ondra import _native
from ondra.arrays import Frames, check_out, chunk_frames, sample_rate_of
from ondra.chain import Chain, ChainLike, as_chain, native_spec
from ondra.effect import Effect

TAIL_FRAMES_MAX = 2**31 - 1  # frames of one tail() call (about 12 hours at 48 kHz); call again for more

_FLOAT32 = np.dtype(np.float32)
FLOOR_DB = -96.0  # dBFS: the ring-out ends once the output stays below this
HOLD_S = 0.1  # seconds below the floor (beyond the chain's own silences) that end it
RING_CHUNK = 16384  # frames processed at a time by Stream.ring_out
# A ring that never decays (feedback of +-1) counts as this long, seconds.
ENDLESS_RING_S = 60.0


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

    def ring_out(self, max_frames: int | None = None, *, floor_db: float = FLOOR_DB, hold_s: float = HOLD_S,
                 chunk_frames: int | None = None) -> Iterator[Frames]:
        """The chain's tail after the input has ended, in chunks (a generator,
        in the stream's 2-D layout), in bounded memory: silence runs through
        the chain until the output (the sample peak over all channels) has
        stayed below `floor_db` dBFS for a hold time, or the declared ring
        (`ring_frames`) or `max_frames` is reached, whichever comes first.

        The hold is `hold_s` seconds plus the longest silence the chain can
        put inside its tail (its latency and its longest echo period or
        pre-delay, see RingOut), so that a feedback delay's next echo is not
        cut; its quiet frames end the tail. A chain that declares no ring
        gives no tail. The frames depend only on the stream's state, never
        on how the input was chunked nor on `chunk_frames` (frames per chunk
        processed; default a few whole blocks). The stream runs past the
        tail's end; reset() it to use it again."""
        ring = RingOut(self._native, self._chain, max_frames=max_frames, floor_db=floor_db, hold_s=hold_s)
        block = self._native.block_size
        size = chunk_frames if chunk_frames is not None else max(1, RING_CHUNK // block) * block
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError(f"chunk_frames must be a whole number of at least 1, got {chunk_frames!r}")
        return self._ring_chunks(ring, min(size, max(ring.limit, 1)))

    def _ring_chunks(self, ring: RingOut, size: int) -> Iterator[Frames]:
        buffer = np.empty((size, self._native.channels), np.float32)
        while (frames := ring.next(buffer)) > 0:
            chunk = buffer[:frames]
            yield np.ascontiguousarray(chunk.T) if self._channels_first else chunk.copy()

    @property
    def ring_frames(self) -> int:
        """The longest ring-out the chain declares, frames after the last
        input frame: the package types' (reverb, convolution, look-ahead)
        and the feedback echoes of delays (see RingOut)."""
        return declared_ring(self._native, self._chain)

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


# --- ringing out -----------------------------------------------------------------

# The core's echo effects, which declare no ring natively: the keys (ms)
# whose sum is one echo period. An echo decays by |feedback| per period.
ECHO_PERIOD_KEYS = {"delay": ("delay_ms",), "ping_pong_delay": ("delay_ms",),
                    "chorus": ("delay_ms", "depth_ms"), "flanger": ("delay_ms", "depth_ms"),
                    "vibrato": ("delay_ms", "depth_ms")}
# Keys (ms) of silence before an effect's ring begins, for the hold.
PREDELAY_KEYS = {"reverb": ("predelay_ms",), "convolution": ("predelay_ms",)}


def _milliseconds(effect: Effect, keys: tuple[str, ...], sample_rate: int) -> int:
    return math.ceil(sum(abs(float(getattr(effect, key))) for key in keys) * sample_rate / 1000.0)


def echo_ring(effect: Effect, sample_rate: int) -> int:
    """Frames a core echo effect (delay, ping_pong_delay, chorus, flanger,
    vibrato) rings after its input ends: one period for the first echo,
    one per echo until |feedback|^k falls below -96 dB (ENDLESS_RING_S at
    |feedback| 1), and one more for the last echo's own length; 0 for other
    types and without wet signal (mix 0, except vibrato, which outputs only
    the delayed signal)."""
    keys = ECHO_PERIOD_KEYS.get(effect.type_name)
    if keys is None or (effect.type_name != "vibrato" and float(effect.mix) <= 0.0):
        return 0
    period = max(1, _milliseconds(effect, keys, sample_rate))
    feedback = min(abs(float(effect.feedback)), 1.0)
    if feedback >= 1.0:
        return math.ceil(ENDLESS_RING_S * sample_rate)
    echoes = 1 if feedback == 0.0 else 1 + math.ceil(FLOOR_DB / 20.0 / math.log10(feedback))
    return min((echoes + 1) * period, math.ceil(ENDLESS_RING_S * sample_rate))


def declared_ring(native: _native.Stream, chain: Chain) -> int:
    """The chain's declared ring-out, frames: the native stream's (the
    longest of the package types', latency included) plus the core echo
    effects' (echo_ring), which follow one another in the chain."""
    rate = native.sample_rate
    return int(native.ring_frames) + sum(echo_ring(effect, rate) for effect in chain)


def longest_silence(native: _native.Stream, chain: Chain) -> int:
    """The longest stretch of silence a tail may hold before more sound
    comes, frames: the chain's latency plus its effects' longest echo
    period or pre-delay."""
    rate = native.sample_rate
    gaps = [_milliseconds(effect, keys, rate) for effect in chain
            for keys in (ECHO_PERIOD_KEYS.get(effect.type_name), PREDELAY_KEYS.get(effect.type_name))
            if keys is not None]
    return int(native.latency) + max(gaps, default=0)


class RingOut:
    """The rule that ends a stream's tail, applied as silence runs through a
    native stream: the tail ends at the first frame where the output (the
    sample peak over all channels) has stayed below `floor_db` dBFS for
    `hold` frames, or after `limit` frames, whichever comes first.

    `limit` is the chain's declared ring (declared_ring), capped by
    `max_frames`; `hold` is `hold_s` seconds plus the chain's longest
    silence (longest_silence). Each frame is judged on its own, so the end
    does not depend on the chunks asked for."""

    def __init__(self, native: _native.Stream, chain: Chain, *, max_frames: int | None = None,
                 floor_db: float = FLOOR_DB, hold_s: float = HOLD_S) -> None:
        if max_frames is not None and (isinstance(max_frames, bool) or not isinstance(max_frames, (int, np.integer))
                                       or max_frames < 0):
            raise ValueError(f"max_frames must be None or a whole number of at least 0, got {max_frames!r}")
        for name, value in (("floor_db", floor_db), ("hold_s", hold_s)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ValueError(f"{name} must be a finite number, got {value!r}")
        if hold_s < 0:
            raise ValueError(f"hold_s must be at least 0 seconds, got {hold_s!r}")
        self.native = native
        ring = declared_ring(native, chain)
        self.limit = ring if max_frames is None else min(ring, int(max_frames))
        self.hold = max(1, round(hold_s * native.sample_rate) + longest_silence(native, chain))
        self.floor = np.float32(10.0 ** (floor_db / 20.0))
        self.frames = 0  # frames of tail given so far
        self.quiet = 0  # of them, the last ones below the floor
        self.ended = self.limit == 0

    def next(self, out: npt.NDArray[np.float32]) -> int:
        """Fills the first frames of `out` ((frames, channels) float32, C
        order) with the tail's next frames and returns how many (0 once it
        has ended)."""
        if self.ended:
            return 0
        frames = min(len(out), self.limit - self.frames)
        view = out[:frames]
        view[...] = 0.0
        self.native.process(view, out=view)
        # NaN counts as sound: `not below` the floor.
        loud = np.flatnonzero(~(np.abs(view) < self.floor).all(axis=1))
        # Quiet runs in this chunk: [start, end) between loud frames, the
        # first carried over from the previous chunk (it starts before 0).
        starts = np.concatenate(([-self.quiet], loud + 1))
        ends = np.append(loud, frames)
        long_enough = np.flatnonzero(ends - starts >= self.hold)
        if len(long_enough):
            frames = int(starts[long_enough[0]]) + self.hold
            self.ended = True
        else:
            self.quiet = frames - int(loud[-1]) - 1 if len(loud) else self.quiet + frames
        self.frames += frames
        self.ended = self.ended or self.frames >= self.limit
        return frames
