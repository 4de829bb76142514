"""Reading and writing audio files; outputs appear only when complete."""

from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

AUDIO_EXTENSIONS = frozenset({".wav", ".flac", ".ogg", ".aiff", ".aif", ".aifc", ".w64", ".caf"}
                             | ({".mp3"} if "MP3" in sf.available_formats() else set()))
# Sample formats that carry over to another container unchanged; a coded
# source (MP3, Vorbis, ADPCM, ...) gets the output format's own default.
LINEAR_SUBTYPES = frozenset({"PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"})
TAG_NAMES = frozenset({"title", "copyright", "software", "artist", "comment", "date", "album", "license",
                       "tracknumber", "genre"})
# What libsndfile's MPEG encoder takes: MPEG-1, -2 and -2.5 layer III rates, in Hz.
MP3_SAMPLE_RATES = (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)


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
    if source_subtype in LINEAR_SUBTYPES and sf.check_format(fmt, source_subtype):
        return source_subtype
    return str(sf.default_subtype(fmt))


def _format_of(path: Path) -> str:
    ext = path.suffix.lower().lstrip(".")
    fmt = {"aif": "AIFF", "aifc": "AIFF", "oga": "OGG"}.get(ext, ext.upper())
    if fmt not in sf.available_formats():
        raise AudioError(f"unknown output format for {path} (use .wav, .flac, .ogg, .aiff or .mp3)")
    return fmt


def check_writable(path: Path, channels: int, sample_rate: int) -> None:
    """Raises AudioError, naming `path`, when its format cannot hold audio of
    this shape (MP3: one or two channels at the MPEG sample rates only)."""
    if _format_of(path) == "MP3" and (channels > 2 or sample_rate not in MP3_SAMPLE_RATES):
        rates = ", ".join(str(r) for r in MP3_SAMPLE_RATES)
        raise AudioError(f"cannot write {path}: MP3 holds 1 or 2 channels at {rates} Hz, "
                         f"not {channels} channels at {sample_rate} Hz (write .wav or .flac instead)")


def read_tags(path: Path) -> dict[str, str]:
    """The file's text tags (title, artist, album, date, comment, ...), the
    empty ones left out; {} when the file has none or cannot say."""
    try:
        with sf.SoundFile(str(path)) as f:
            return {k: v for k, v in f.copy_metadata().items() if v}
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError):
        return {}


def write_audio_atomic(path: Path, data: np.ndarray, sample_rate: int, subtype: str,
                       tags: dict[str, str] | None = None) -> None:
    """Writes to a temporary file beside `path` and renames it into place only
    when the file is complete, so a failure or an interrupt leaves no partial
    output (and an existing file untouched). `tags` are text tags the format
    keeps where it has room for them."""
    fmt = _format_of(path)
    check_writable(path, data.shape[1], sample_rate)
    fd, tmp_name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.parent)
    tmp = Path(tmp_name)
    try:
        with os.fdopen(fd, "wb") as handle, sf.SoundFile(handle, "w", sample_rate, data.shape[1], subtype,
                                                         format=fmt) as out:
            for key, value in (tags or {}).items():
                # Only soundfile's tag names; formats without a field for a
                # tag drop it (libsndfile's choice).
                if key in TAG_NAMES:
                    with contextlib.suppress(sf.LibsndfileError, RuntimeError):
                        setattr(out, key, value)
            out.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise
