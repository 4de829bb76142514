from typing import Literal, SupportsIndex, SupportsInt, TypedDict, overload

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
    kind: str  # "number" for every key of the core's types

class EffectRecord(TypedDict):
    name: str
    family: str
    summary: str
    params: list[ParamRecord]

class PackageParamRecord(TypedDict):
    """A key of any type, the package's own included: an "audio" key (an
    array of samples) has no default and no example (None)."""

    key: str
    default: float | int | None
    unit: str
    clamp: str
    example: float | int | None
    integer: bool
    acts: bool
    sizes_memory: bool
    listed: int
    probe: dict[str, float]
    kind: str  # "number" or "audio"

class PackageEffectRecord(TypedDict):
    name: str
    family: str
    summary: str
    params: list[PackageParamRecord]

@overload
def effect_catalog(include_package: Literal[False] = False) -> list[EffectRecord]: ...
@overload
def effect_catalog(include_package: Literal[True]) -> list[PackageEffectRecord]: ...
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
    @property
    def latency(self) -> int: ...
    @property
    def ring_frames(self) -> int: ...
    def __len__(self) -> int: ...
