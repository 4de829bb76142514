from typing import SupportsIndex, SupportsInt

import numpy
import numpy.typing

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
