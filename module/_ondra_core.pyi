"""Native DSP core for Ondra."""

import typing

import numpy
import numpy.typing

def process_pipeline(
    input: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    sample_rate: typing.SupportsInt | typing.SupportsIndex,
    specs: list[typing.Any],
    block_size: typing.SupportsInt | typing.SupportsIndex = 2048,
    workers: typing.SupportsInt | typing.SupportsIndex = 1,
) -> numpy.typing.NDArray[numpy.float32]: ...
