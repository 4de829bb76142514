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
