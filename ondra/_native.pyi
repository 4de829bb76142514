from typing import SupportsIndex, SupportsInt, TypedDict

import numpy
import numpy.typing

class ParamRecord(TypedDict):
    key: str
    default: float | int
    unit: str
    clamp: str
    example: float | int
    integer: bool
    acts: bool
    sizes_memory: bool
    listed: int
    probe: dict[str, float]

class EffectRecord(TypedDict):
    name: str
    family: str
    summary: str
    params: list[ParamRecord]

def effect_catalog() -> list[EffectRecord]: ...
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
    def __len__(self) -> int: ...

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
