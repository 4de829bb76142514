import os
from typing import Literal, SupportsIndex, SupportsInt, TypedDict

import numpy
import numpy.typing

class ParamRecord(TypedDict):
    key: str
    kind: Literal["number", "integer", "audio"]
    default: float | int | None
    unit: str
    low: float | None
    high: float | None
    high_per_rate: float | None
    low_samples: float | None
    absolute: bool
    rounds: bool
    note: str
    refuse_below: float
    refuse_above: float
    example: float | int | None
    acts: bool
    sizes_memory: bool
    listed: int
    probe: dict[str, float]

class EffectRecord(TypedDict):
    name: str
    family: str
    summary: str
    core: bool
    params: list[ParamRecord]

class Readings(TypedDict):
    integrated_lufs: float
    loudness_range_lu: float
    true_peak_dbtp: float
    sample_peak_dbfs: float
    max_momentary_lufs: float
    max_short_term_lufs: float

def effect_catalog() -> list[EffectRecord]: ...
def k_weighting(sample_rate: SupportsInt | SupportsIndex) -> list[tuple[float, float, float, float, float, float]]: ...

class LevelMeter:
    """Loudness and peak meter of float32 audio given chunk by chunk."""

    def __init__(
        self,
        sample_rate: SupportsInt | SupportsIndex,
        channels: SupportsInt | SupportsIndex,
        loudness: bool = True,
        true_peak: bool = True,
    ) -> None: ...
    def update(self, chunk: numpy.typing.ArrayLike) -> None: ...
    def readings(self) -> Readings: ...
    @property
    def frames(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def oversampling(self) -> int: ...

class OutputLevels:
    """Gain, TPDF dither and clip counting of float32 chunks, in place, in one pass."""

    def __init__(
        self,
        gain: float = 1.0,
        dither_bits: SupportsInt | SupportsIndex = 0,
        state: int = 0,
        increment: int = 0,
        clip_bits: SupportsInt | SupportsIndex = 0,
    ) -> None: ...
    def apply(self, chunk: numpy.typing.NDArray[numpy.float32]) -> int: ...
    def count(self, chunk: numpy.typing.NDArray[numpy.float32]) -> int: ...
    @property
    def clipped(self) -> int: ...
    @property
    def peak(self) -> float: ...
    @property
    def state(self) -> int: ...

def process(
    input: numpy.typing.ArrayLike,
    sample_rate: SupportsInt | SupportsIndex,
    specs: list[object],
    block_size: SupportsInt | SupportsIndex = 2048,
    workers: SupportsInt | SupportsIndex = 1,
) -> numpy.typing.NDArray[numpy.float32]: ...

class Stream:
    """An effect chain whose state carries on from one call to the next."""

    def __init__(
        self,
        specs: list[object],
        sample_rate: SupportsInt | SupportsIndex,
        channels: SupportsInt | SupportsIndex,
        block_size: SupportsInt | SupportsIndex = 2048,
        workers: SupportsInt | SupportsIndex = 1,
    ) -> None: ...
    def process(
        self,
        chunk: numpy.typing.ArrayLike,
        *,
        out: numpy.typing.NDArray[numpy.float32] | None = None,
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    def tail(self, frames: SupportsInt | SupportsIndex) -> numpy.typing.NDArray[numpy.float32]: ...
    def reset(self) -> None: ...
    def set(self, index: SupportsIndex, spec: dict[str, object]) -> None: ...
    def spec(self, index: SupportsIndex) -> dict[str, object]: ...
    @property
    def frames(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    @property
    def workers(self) -> int: ...
    @property
    def latency(self) -> int: ...
    @property
    def ring_frames(self) -> int: ...
    def __len__(self) -> int: ...

class PcmReader:
    """The samples of a PCM or float WAV, RF64, W64 or AIFF file, decoded to float32."""

    def __init__(self, path: str | os.PathLike[str]) -> None: ...
    def read(self, out: numpy.typing.NDArray[numpy.float32]) -> int: ...
    def close(self) -> None: ...
    @property
    def frames(self) -> int: ...
    @property
    def position(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def subtype(self) -> str: ...
    @property
    def container(self) -> str: ...
    @property
    def data_offset(self) -> int: ...

class PcmWriter:
    """Writes a PCM or float WAV, W64 or AIFF file to an open file descriptor."""

    def __init__(self, fd: int, header: bytes) -> None: ...
    def write(self, chunk: numpy.typing.NDArray[numpy.float32]) -> None: ...
    def close(self) -> None: ...
    @property
    def frames(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def subtype(self) -> str: ...
    @property
    def container(self) -> str: ...
def resample(
    input: numpy.typing.ArrayLike,
    source_rate: SupportsInt | SupportsIndex,
    target_rate: SupportsInt | SupportsIndex,
    quality: str = "high",
) -> numpy.typing.NDArray[numpy.float32]: ...
def resampled_length(
    frames: SupportsInt | SupportsIndex,
    source_rate: SupportsInt | SupportsIndex,
    target_rate: SupportsInt | SupportsIndex,
) -> int: ...

class Resampler:
    """A sample-rate converter fed in chunks."""

    def __init__(
        self,
        source_rate: SupportsInt | SupportsIndex,
        target_rate: SupportsInt | SupportsIndex,
        channels: SupportsInt | SupportsIndex,
        quality: str = "high",
    ) -> None: ...
    def process(self, chunk: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]: ...
    def flush(self) -> numpy.typing.NDArray[numpy.float32]: ...
    def reset(self) -> None: ...
    @property
    def source_rate(self) -> int: ...
    @property
    def target_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def quality(self) -> str: ...
    @property
    def taps(self) -> int: ...
    @property
    def stages(self) -> int: ...
    @property
    def phases(self) -> int: ...
    @property
    def interpolated(self) -> bool: ...
    @property
    def frames_in(self) -> int: ...
    @property
    def frames_out(self) -> int: ...
    @property
    def pending(self) -> int: ...
