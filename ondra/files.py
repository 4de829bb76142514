"""``ondra.read`` / ``ondra.write``: thin wrappers over the command line's
audio files (ondra/audio.py), so files written from Python are as safe."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ondra.arrays import as_frames, sample_rate_of
from ondra.audio import OutputExists, output_subtype, read_audio, write_audio_atomic


def read(path: str | os.PathLike[str]) -> tuple[npt.NDArray[np.float32], int]:
    """The samples of an audio file as float32 (frames, channels) and its
    sample rate in Hz. Raises ondra.audio.AudioError naming the file."""
    data, sample_rate, _subtype = read_audio(Path(path))
    return data, sample_rate


def write(path: str | os.PathLike[str], audio: npt.ArrayLike, sample_rate: int, *,
          subtype: str | None = None, overwrite: bool = True, channels_first: bool | None = None) -> None:
    """Writes `audio` (as Chain takes it: 1-D mono, (frames, channels), or
    channels_first) to `path`; the format follows the suffix (.wav, .flac,
    .ogg, .aiff), the subtype defaults to the format's (e.g. PCM_16 for WAV;
    'FLOAT' keeps float samples). The file appears only when complete; with
    overwrite=False an existing file raises FileExistsError."""
    target = Path(path)
    if not overwrite and target.exists():
        raise FileExistsError(f"{target} exists (pass overwrite=True to replace it)")
    frames, _ = as_frames(audio, channels_first)
    try:
        write_audio_atomic(target, frames, sample_rate_of(sample_rate), output_subtype(target, subtype, None),
                           overwrite=overwrite)
    except OutputExists:
        # Appeared while it was written: left as it is.
        raise FileExistsError(f"{target} appeared while it was being written and was left untouched") from None
