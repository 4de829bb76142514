"""Levels: integrated loudness (ITU-R BS.1770-4), sample peak, loudness and
peak normalisation gains, TPDF dither and clip counting. Every measurement
has a chunked form (``update(chunk)`` as the samples go by), so a file of any
length is measured in bounded memory.

Loudness, as the recommendation defines it:

- K-weighting: a high shelf (about +4 dB above 1.7 kHz) then a highpass
  (about 38 Hz), each one second-order section. The recommendation tables the
  coefficients at 48 kHz only; here both sections are designed for any rate
  from their analog prototypes with the bilinear transform (frequency
  pre-warped), with the prototypes' parameters chosen so that at 48 kHz the
  coefficients are the tabled ones (tests/test_levels.py checks them).
- Mean square per channel over 400 ms blocks that start every 100 ms (75 %
  overlap); block loudness -0.691 + 10 log10(sum of weighted channel powers).
- Gating: blocks below -70 LUFS are dropped (absolute gate); of the rest,
  blocks more than 10 LU below their own mean power are dropped (relative
  gate); the integrated loudness is the loudness of the mean power of the
  blocks left. Fewer than 400 ms, or nothing above the gates, reads -inf.
- Channel weights: 5 channels are taken as 5.0 (L, R, C, Ls, Rs) and 6 as
  5.1 (L, R, C, LFE, Ls, Rs): the surround pair weighs 1.41 and the LFE is left
  out (weight 0). Every channel of any other layout (mono, stereo, 3, 4, 7,
  8 ...) weighs 1.0.
"""

from __future__ import annotations

import hashlib
import math
from array import array

import numpy as np
import numpy.typing as npt

from ondra.arrays import as_frames, sample_rate_of

_LOUDNESS_OFFSET = -0.691  # dB: makes a 997 Hz sine at 0 dBFS in one channel read -3.01 LUFS
_BLOCK_SECONDS = 0.4
_HOPS_PER_BLOCK = 4  # 75 % overlap: a block starts every 100 ms
_ABSOLUTE_GATE = -70.0  # LUFS
_RELATIVE_GATE = -10.0  # LU below the mean of the blocks above the absolute gate

# Analog prototypes of the K-weighting sections; with these the bilinear
# designs reproduce the coefficients the recommendation tables at 48 kHz.
_SHELF_HZ = 1681.974450955533
_SHELF_GAIN_DB = 3.999843853973347
_SHELF_Q = 0.7071752369554196
_SHELF_BAND_EXPONENT = 0.4996667741545416  # mid-band gain as a power of the shelf gain
_HIGHPASS_HZ = 38.13547087602444
_HIGHPASS_Q = 0.5003270373238773

_SURROUND_WEIGHT = 1.41


def k_weighting(sample_rate: int) -> npt.NDArray[np.float64]:
    """The two K-weighting sections for `sample_rate` as second-order sections
    (rows b0 b1 b2 a0 a1 a2, as scipy.signal.sosfilt takes them)."""
    k = math.tan(math.pi * _SHELF_HZ / sample_rate)
    gain = 10.0 ** (_SHELF_GAIN_DB / 20.0)
    band = gain ** _SHELF_BAND_EXPONENT
    a0 = 1.0 + k / _SHELF_Q + k * k
    shelf = [(gain + band * k / _SHELF_Q + k * k) / a0, 2.0 * (k * k - gain) / a0,
             (gain - band * k / _SHELF_Q + k * k) / a0, 1.0, 2.0 * (k * k - 1.0) / a0,
             (1.0 - k / _SHELF_Q + k * k) / a0]
    k = math.tan(math.pi * _HIGHPASS_HZ / sample_rate)
    a0 = 1.0 + k / _HIGHPASS_Q + k * k
    # The recommendation's highpass numerator is 1, -2, 1 (not normalised to unity gain at Nyquist).
    highpass = [1.0, -2.0, 1.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / _HIGHPASS_Q + k * k) / a0]
    return np.array([shelf, highpass])


def channel_weights(channels: int) -> npt.NDArray[np.float64]:
    """The weight of each channel in the loudness sum (see the module's doc)."""
    weights = np.ones(channels)
    if channels == 5:
        weights[3:5] = _SURROUND_WEIGHT
    elif channels == 6:
        weights[3] = 0.0
        weights[4:6] = _SURROUND_WEIGHT
    return weights


def _lufs(power: float) -> float:
    return _LOUDNESS_OFFSET + 10.0 * math.log10(power) if power > 0.0 else -math.inf


class LoudnessMeter:
    """Integrated loudness of a signal given chunk by chunk:

        meter = LoudnessMeter(sample_rate, channels)
        for chunk in chunks:            # (frames, channels), or 1-D for mono
            meter.update(chunk)
        meter.integrated()              # LUFS

    Memory: the filter state and one float per 100 ms of signal."""

    def __init__(self, sample_rate: int, channels: int) -> None:
        self.sample_rate = sample_rate_of(sample_rate)
        if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
            raise ValueError(f"channels must be a positive integer, got {channels!r}")
        self.channels = channels
        self._sos = k_weighting(self.sample_rate)
        self._zi = np.zeros((self._sos.shape[0], 2, channels))
        self._weights = channel_weights(channels)
        self.frames = 0
        self._hop_index = 0  # the 100 ms hop being filled
        self._hop_energy = np.zeros(channels)  # sum of squares in it so far
        self._recent: list[npt.NDArray[np.float64]] = []  # the last hops' energies, oldest first
        self._recent_frames: list[int] = []
        self._blocks = array("d")  # weighted mean power of every complete block

    def _hop_end(self, index: int) -> int:
        # Hop boundaries at whole frames, so 400 ms blocks hold floor(0.4 x rate) frames or one more.
        return (index + 1) * self.sample_rate // 10

    def update(self, chunk: npt.ArrayLike) -> None:
        """Adds the next chunk of the signal ((frames, channels), or 1-D when mono)."""
        frames, _ = as_frames(chunk, channels_first=False, what="chunk")
        if frames.shape[1] != self.channels:
            raise ValueError(f"chunk has {frames.shape[1]} channel(s), the meter {self.channels}")
        if not frames.shape[0]:
            return
        from scipy.signal import sosfilt  # here: importing SciPy takes a while, and only meters need it

        filtered, self._zi = sosfilt(self._sos, frames.astype(np.float64), axis=0, zi=self._zi)
        squares = np.square(filtered)
        start = 0
        while start < len(squares):
            end_frame = self._hop_end(self._hop_index)
            take = min(len(squares) - start, end_frame - self.frames)
            self._hop_energy += squares[start:start + take].sum(axis=0)
            start += take
            self.frames += take
            if self.frames == end_frame:
                self._close_hop(end_frame - self._hop_index * self.sample_rate // 10)

    def _close_hop(self, hop_frames: int) -> None:
        self._recent.append(self._hop_energy)
        self._recent_frames.append(hop_frames)
        self._hop_energy = np.zeros(self.channels)
        self._hop_index += 1
        if len(self._recent) > _HOPS_PER_BLOCK:
            del self._recent[0], self._recent_frames[0]
        if len(self._recent) == _HOPS_PER_BLOCK:
            mean_square = np.sum(self._recent, axis=0) / sum(self._recent_frames)
            self._blocks.append(float(np.dot(self._weights, mean_square)))

    def integrated(self) -> float:
        """The gated integrated loudness so far, in LUFS (-inf when no block
        is above the gates, or less than 400 ms has been given)."""
        powers = np.frombuffer(self._blocks, dtype=np.float64)
        above = powers[powers > 10.0 ** ((_ABSOLUTE_GATE - _LOUDNESS_OFFSET) / 10.0)]
        if not above.size:
            return -math.inf
        relative = _lufs(float(above.mean())) + _RELATIVE_GATE
        kept = above[above > 10.0 ** ((relative - _LOUDNESS_OFFSET) / 10.0)]
        return _lufs(float(kept.mean())) if kept.size else -math.inf


class PeakMeter:
    """Sample peak of a signal given chunk by chunk (NaN samples are skipped)."""

    def __init__(self) -> None:
        self.peak = 0.0  # largest absolute sample value so far

    def update(self, chunk: npt.ArrayLike) -> None:
        frames, _ = as_frames(chunk, channels_first=False, what="chunk")
        values = np.abs(frames[~np.isnan(frames)])
        if values.size:
            self.peak = max(self.peak, float(values.max()))

    def dbfs(self) -> float:
        """The peak in dBFS (-inf for silence)."""
        return 20.0 * math.log10(self.peak) if self.peak > 0.0 else -math.inf


def loudness(audio: npt.ArrayLike, sample_rate: int, *, channels_first: bool | None = None) -> float:
    """Integrated loudness in LUFS (ITU-R BS.1770-4) of audio laid out as
    Chain takes it (1-D mono, (frames, channels), or channels_first)."""
    frames, _ = as_frames(audio, channels_first)
    meter = LoudnessMeter(sample_rate, frames.shape[1])
    meter.update(frames)
    return meter.integrated()


def peak(audio: npt.ArrayLike) -> float:
    """Sample peak in dBFS (-inf for silence) of any audio array."""
    meter = PeakMeter()
    meter.update(np.ravel(np.asarray(audio))[:, None])
    return meter.dbfs()


# --- normalisation -----------------------------------------------------------------

def loudness_gain_db(measured_lufs: float, target_lufs: float) -> float:
    """The gain (dB) that brings `measured_lufs` to `target_lufs`; 0 when the
    measurement is -inf (silence cannot be brought up)."""
    return target_lufs - measured_lufs if math.isfinite(measured_lufs) else 0.0


def peak_gain_db(measured_dbfs: float, target_dbfs: float) -> float:
    """The gain (dB) that puts the sample peak at `target_dbfs` (0 for silence)."""
    return target_dbfs - measured_dbfs if math.isfinite(measured_dbfs) else 0.0


def apply_gain(chunk: npt.NDArray[np.float32], gain_db: float) -> npt.NDArray[np.float32]:
    """`chunk` times 10^(gain_db / 20), as a new float32 array."""
    return (chunk * np.float32(10.0 ** (gain_db / 20.0))).astype(np.float32, copy=False)


class Normalizer:
    """The gain that brings a signal to a loudness target (LUFS) or a sample
    peak target (dBFS), from a first pass over it chunk by chunk:

        normalizer = Normalizer(sample_rate, channels, lufs=-16.0)
        for chunk in processed_chunks:
            normalizer.update(chunk)
        gain = normalizer.gain_db()           # then apply_gain(chunk, gain) on the second pass
        normalizer.resulting_peak_dbfs()      # the peak that gain gives (above 0: it clips)
    """

    def __init__(self, sample_rate: int, channels: int, *, lufs: float | None = None,
                 peak_dbfs: float | None = None) -> None:
        if (lufs is None) == (peak_dbfs is None):
            raise ValueError("give one target: lufs or peak_dbfs")
        self.target_lufs, self.target_peak = lufs, peak_dbfs
        self.loudness = LoudnessMeter(sample_rate, channels) if lufs is not None else None
        self.peak = PeakMeter()

    def update(self, chunk: npt.ArrayLike) -> None:
        if self.loudness is not None:
            self.loudness.update(chunk)
        self.peak.update(np.ravel(np.asarray(chunk))[:, None])

    def gain_db(self) -> float:
        if self.loudness is not None and self.target_lufs is not None:
            return loudness_gain_db(self.loudness.integrated(), self.target_lufs)
        assert self.target_peak is not None
        return peak_gain_db(self.peak.dbfs(), self.target_peak)

    def resulting_peak_dbfs(self) -> float:
        """The sample peak after the gain, dBFS."""
        return self.peak.dbfs() + self.gain_db()


# --- reducing the bit depth -------------------------------------------------------------

def dither_rng(name: str) -> np.random.Generator:
    """A random generator seeded from `name` (a file name), so the dither of
    an output is the same on every run."""
    seed = int.from_bytes(hashlib.sha256(name.encode("utf-8", "surrogateescape")).digest()[:16], "little")
    return np.random.default_rng(seed)


def tpdf_dither(chunk: npt.NDArray[np.float32], bits: int, rng: np.random.Generator) -> npt.NDArray[np.float32]:
    """`chunk` plus triangular (TPDF) dither of +-1 step of a `bits`-bit
    integer format whose full scale is 1.0, as a new float32 array. Feed the
    chunks of one file in order with one generator."""
    if not 2 <= bits <= 32:
        raise ValueError(f"bits must be 2 to 32, got {bits}")
    step = 2.0 ** (1 - bits)
    noise = (rng.random(chunk.shape) - rng.random(chunk.shape)) * step
    return (chunk + noise).astype(np.float32)


class ClipCounter:
    """Counts the samples an integer format of `bits` bits cannot hold (above
    its largest code, (2^(bits-1) - 1) / 2^(bits-1), or below -1), chunk by
    chunk, with the largest absolute value seen."""

    def __init__(self, bits: int) -> None:
        self.bits = bits
        self.high = (2.0 ** (bits - 1) - 1.0) / 2.0 ** (bits - 1)
        self.clipped = 0
        self.peak = PeakMeter()

    def update(self, chunk: npt.ArrayLike) -> int:
        """Adds a chunk; returns the number of its samples that clip."""
        samples = np.asarray(chunk)
        count = int(np.count_nonzero((samples > self.high) | (samples < -1.0)))
        self.clipped += count
        self.peak.update(np.ravel(samples)[:, None])
        return count


def integer_bits(subtype: str) -> int | None:
    """The bit depth of an integer output subtype ('PCM_16' -> 16, 'PCM_U8' and 'PCM_S8' -> 8), None for float and others."""
    digits = subtype.upper().removeprefix("PCM_").removeprefix("U").removeprefix("S")
    return int(digits) if subtype.upper().startswith("PCM_") and digits.isdigit() else None
