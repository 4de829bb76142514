"""Reading and writing audio files; outputs appear only when complete."""

from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

AUDIO_EXTENSIONS = frozenset({".wav", ".flac", ".ogg", ".aiff", ".aif", ".aifc", ".w64", ".caf"})


class AudioError(Exception):
    """An audio file that cannot be read or written."""


def read_audio(path: Path) -> tuple[np.ndarray, int, str]:
    """Samples as float32 (frames, channels), the sample rate in Hz and the
    file's subtype (e.g. 'PCM_16')."""
    try:
        with sf.SoundFile(str(path)) as f:
            data = f.read(dtype="float32", always_2d=True)
            return np.ascontiguousarray(data), f.samplerate, f.subtype
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError) as err:
        raise AudioError(f"cannot read {path}: {err}") from err


def output_subtype(path: Path, wanted: str | None, source_subtype: str | None) -> str:
    """The subtype to write `path` with: the one asked for, else the source's
    when the output format supports it, else the format's default."""
    fmt = _format_of(path)
    if wanted:
        wanted = wanted.upper()
        if not sf.check_format(fmt, wanted):
            valid = ", ".join(sorted(sf.available_subtypes(fmt)))
            raise AudioError(f"subtype {wanted} is not available for {fmt} files (valid: {valid})")
        return wanted
    if source_subtype and sf.check_format(fmt, source_subtype):
        return source_subtype
    return str(sf.default_subtype(fmt))


def _format_of(path: Path) -> str:
    ext = path.suffix.lower().lstrip(".")
    fmt = {"aif": "AIFF", "aifc": "AIFF", "oga": "OGG"}.get(ext, ext.upper())
    if fmt not in sf.available_formats():
        raise AudioError(f"unknown output format for {path} (use .wav, .flac, .ogg or .aiff)")
    return fmt


def write_audio_atomic(path: Path, data: np.ndarray, sample_rate: int, subtype: str) -> None:
    """Writes to a temporary file beside `path` and renames it into place only
    when the file is complete, so a failure or an interrupt leaves no partial
    output (and an existing file untouched)."""
    fmt = _format_of(path)
    fd, tmp_name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.parent)
    tmp = Path(tmp_name)
    try:
        with os.fdopen(fd, "wb") as handle:
            sf.write(handle, data, sample_rate, subtype=subtype, format=fmt)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise
