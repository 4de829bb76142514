"""Audio files: reading and writing (``ondra.read`` / ``ondra.write``), the
formats and sample formats (subtypes) an output can have, text tags, the
speaker layout of WAV files, and safe outputs.

Outputs are written to a temporary file beside the target and appear only
when complete, with the mode the umask gives, and never replace an existing
file unless asked to (OutputFile); single files, batches and Dask tasks share
this one mechanism.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import filecmp
import io
import os
import re
import secrets
import struct
import tempfile
from pathlib import Path
from types import TracebackType
from typing import BinaryIO

import numpy as np
import numpy.typing as npt
import soundfile as sf

from ondra.arrays import as_frames, sample_rate_of
from ondra.encoding import DEFAULT_SETTINGS, CodecSettings, Encoding
from ondra.id3 import fix_text_encoding
from ondra.encoding import codec_true_peak_margin as codec_true_peak_margin  # re-exported: for a true-peak ceiling


AUDIO_EXTENSIONS = frozenset({".wav", ".flac", ".ogg", ".aiff", ".aif", ".aifc", ".w64", ".caf"}
                             | ({".mp3"} if "MP3" in sf.available_formats() else set()))
# Sample formats that carry over to another container unchanged; a coded
# source (MP3, Vorbis, ADPCM, ...) gets the output format's own default.
LINEAR_SUBTYPES = frozenset({"PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"})
# The text tags libsndfile knows; a format without a field for one drops it.
TAG_NAMES = frozenset({"title", "copyright", "software", "artist", "comment", "date", "album", "license",
                       "tracknumber", "genre"})
# What libsndfile's MPEG encoder takes: MPEG-1, -2 and -2.5 layer III rates, in Hz.
MP3_SAMPLE_RATES = (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)


class AudioError(Exception):
    """An audio file that cannot be read or written."""


class OutputError(AudioError):
    """An output that cannot be written as asked (its folder, name, format or
    an existing file): found before any audio is read."""


class OutputExists(OutputError):
    """The output exists and may not be replaced."""


class WrittenByAnotherRun(OutputExists):
    """The output appeared while a batch wrote it, holding the same audio, put
    in place by another run (another batch into the same folder at the same
    time): that run wrote it, this one did not."""


# The extended attribute that names the batch which put an output in place,
# so that a retried task tells its own earlier attempt from another run.
RUN_MARK = "user.ondra.batch"


def written_by(path: Path) -> str | None:
    """The batch that put `path` in place (RUN_MARK), or None when unmarked."""
    try:
        return os.getxattr(path, RUN_MARK).decode(errors="replace")
    except OSError:
        return None


def system_error(err: BaseException) -> BaseException:
    """libsndfile's "System error." as the OSError behind it (no space left
    on device, a quota, an I/O error), with its errno; other errors as they
    are. Call it on the thread that made the failing call, right away: the
    C library's errno is per thread and the next call may change it."""
    code = sf._ffi.errno
    if isinstance(err, sf.LibsndfileError) and "System error" in str(err) and code:
        return OSError(code, os.strerror(code))
    return err


def read_audio(path: Path) -> tuple[np.ndarray, int, str]:
    """Samples as float32 (frames, channels), the sample rate in Hz and the
    file's subtype (e.g. 'PCM_16')."""
    try:
        with sf.SoundFile(str(path)) as f:
            data = f.read(dtype="float32", always_2d=True)
            return np.ascontiguousarray(data), f.samplerate, f.subtype
    except (sf.LibsndfileError, RuntimeError, OSError, TypeError) as err:
        raise AudioError(f"cannot read {path}: {err}") from err


def check_encoder_settings(path: Path, subtype: str | None, encoding: Encoding) -> None:
    """Raises OutputError when an output named like `path` (its extension
    sets the format), with the subtype asked for (None: the format's
    default), does not take the encoder settings (before any audio is read)."""
    if encoding.given:
        try:
            encoding.check_format(format_of(path), output_subtype(path, subtype, None))
        except ValueError as err:
            raise OutputError(f"{path.suffix.lower()} outputs: {err}") from None


def reason_of(err: BaseException) -> str:
    """The words of a libsndfile or OS error, for a message naming the file."""
    text = getattr(err, "error_string", None) or getattr(err, "strerror", None) or str(err)
    return str(text).removeprefix("Error : ").strip()


# What libsndfile says of MPEG data its decoder cannot make sense of.
_MP3_DAMAGE = ("Unspecified internal error", "File does not exist or is not a regular file")


def read_reason(source: Path, err: BaseException) -> str:
    """Why `source` cannot be read, in words that fit: an existing MP3 that
    the decoder gives up on is damaged, whatever libsndfile's message."""
    text = reason_of(err)
    if source.suffix.lower() == ".mp3" and source.is_file() and any(m in text for m in _MP3_DAMAGE):
        return "MP3 data damaged (the decoder found no frames it could read)"
    return text


def output_subtype(path: Path, wanted: str | None, source_subtype: str | None) -> str:
    """The subtype to write `path` with: the one asked for, else the source's
    when the output format supports it, else the format's default."""
    fmt = format_of(path)
    if wanted:
        wanted = wanted.upper()
        if not sf.check_format(fmt, wanted):
            valid = ", ".join(sorted(sf.available_subtypes(fmt)))
            raise OutputError(f"subtype {wanted} is not available for {fmt} files (valid: {valid})")
        return wanted
    if source_subtype in LINEAR_SUBTYPES and sf.check_format(fmt, source_subtype):
        return source_subtype
    return str(sf.default_subtype(fmt))


def format_of(path: Path) -> str:
    """libsndfile's name of the output format `path`'s extension asks for."""
    ext = path.suffix.lower().lstrip(".")
    fmt = {"aif": "AIFF", "aifc": "AIFF", "oga": "OGG"}.get(ext, ext.upper())
    if fmt not in sf.available_formats():
        raise OutputError(f"unknown output format for {path} (use .wav, .flac, .ogg, .aiff or .mp3)")
    return fmt


WAV_MAX_BYTES = 0xFFFFFFFF - 1024  # a RIFF file's 32-bit sizes, less room for the header chunks
_SAMPLE_BYTES = {"PCM_S8": 1, "PCM_U8": 1, "ULAW": 1, "ALAW": 1, "PCM_16": 2, "PCM_24": 3, "PCM_32": 4,
                 "FLOAT": 4, "DOUBLE": 8}


def check_output_name(path: Path, subtype: str, frames: int, channels: int) -> None:
    """The output's final name before any audio is read: not a folder, and
    for WAV, audio that fits in its 4 GiB. Raises OutputError."""
    if path.is_dir():
        raise OutputError(f"output {path} is a folder")
    size = frames * channels * _SAMPLE_BYTES.get(subtype, 0)
    if format_of(path) == "WAV" and size > WAV_MAX_BYTES:
        raise OutputError(f"{path}: {frames} frames x {channels} channels of {subtype} come to {size} bytes, "
                          f"beyond the 4 GiB a WAV file holds; name the output .w64 (Wave64) instead")


# What libsndfile cannot write, checked before it is asked to: Vorbis beyond
# 255 channels or 200 kHz crashes inside the encoder instead of failing.
# (format, subtype or None for any) -> (most channels, highest sample rate in Hz)
_LIMITS: dict[tuple[str, str | None], tuple[int, int]] = {
    ("OGG", "VORBIS"): (255, 200_000),
    ("OGG", None): (255, 2**31 - 1),
    ("FLAC", None): (8, 655_350),
}
MAX_CHANNELS = 1024  # libsndfile's limit for every format


def check_output_format(path: Path, subtype: str, sample_rate: int, channels: int,
                        encoding: Encoding | None = None) -> CodecSettings:
    """Raises OutputError naming `path` when its format cannot hold audio of
    this subtype, sample rate and channel count, or does not take the
    encoder settings `encoding` (nothing is written); returns libsndfile's
    settings for them."""
    fmt = format_of(path)
    try:
        settings = encoding.settings(fmt, subtype, sample_rate) if encoding is not None else DEFAULT_SETTINGS
    except ValueError as err:
        raise OutputError(f"cannot write {path}: {err}") from None
    if fmt == "MP3" and (channels > 2 or sample_rate not in MP3_SAMPLE_RATES):
        rates = ", ".join(str(r) for r in MP3_SAMPLE_RATES)
        raise OutputError(f"cannot write {path}: MP3 holds 1 or 2 channels at {rates} Hz, "
                          f"not {channels} channels at {sample_rate} Hz (write .wav or .flac instead)")
    most_channels, highest_rate = _LIMITS.get((fmt, subtype), _LIMITS.get((fmt, None), (MAX_CHANNELS, 2**31 - 1)))
    what = f"{fmt} ({subtype})"
    if channels > min(most_channels, MAX_CHANNELS):
        raise OutputError(f"{path}: {what} files hold at most {min(most_channels, MAX_CHANNELS)} channels, "
                          f"not {channels}")
    if sample_rate > highest_rate:
        raise OutputError(f"{path}: {what} files hold sample rates up to {highest_rate} Hz, not {sample_rate} Hz")
    try:
        # libsndfile checks the rest when a file is opened: a header into memory.
        with sf.SoundFile(io.BytesIO(), "w", sample_rate, channels, subtype, format=fmt,
                          **settings.soundfile_arguments()):
            pass
    except sf.LibsndfileError as err:
        raise OutputError(f"{path}: {what} cannot hold {channels} channel(s) at {sample_rate} Hz "
                          f"({err.error_string.removeprefix('Error : ')})") from None
    return settings


def copy_tags(source: sf.SoundFile, target: sf.SoundFile) -> None:
    """Gives the file being written the text tags (title, artist, album,
    date, comment, ...) of the open source, where its format has room for
    them; libsndfile sets FLAC, Ogg and MP3 tags only while writing."""
    try:
        tags = source.copy_metadata()
    except (sf.LibsndfileError, RuntimeError):
        return
    for key, value in tags.items():
        if value and key in TAG_NAMES:
            with contextlib.suppress(sf.LibsndfileError, RuntimeError):
                setattr(target, key, value)


def same_audio(a: Path, b: Path) -> bool:
    """Whether two outputs of the same job hold the same audio: equal bytes,
    or (for containers with a random stream serial number, like Ogg) the same
    format and samples."""
    try:
        if filecmp.cmp(a, b, shallow=False):
            return True
        with sf.SoundFile(str(a)) as fa, sf.SoundFile(str(b)) as fb:
            if (fa.format, fa.subtype, fa.samplerate, fa.channels, fa.frames) != \
                    (fb.format, fb.subtype, fb.samplerate, fb.channels, fb.frames):
                return False
            return bool(np.array_equal(fa.read(dtype="float32"), fb.read(dtype="float32"), equal_nan=True))
    except (sf.LibsndfileError, RuntimeError, OSError):
        return False


def write_audio_atomic(path: Path, data: np.ndarray, sample_rate: int, subtype: str, *,
                       overwrite: bool = False, software: str | None = None,
                       settings: CodecSettings = DEFAULT_SETTINGS) -> None:
    """Writes `data` to `path` through a temporary file beside it (see
    OutputFile) with the encoder `settings`; `software` is stored in the
    file's software tag."""
    fmt = format_of(path)
    with OutputFile(path, overwrite=overwrite) as out:
        with sf.SoundFile(out.fd, "w", sample_rate, data.shape[1], subtype, format=fmt, closefd=False,
                          **settings.soundfile_arguments()) as f:
            if software is not None:
                f.software = software
            f.write(data)
        if fmt == "MP3":
            fix_text_encoding(out.fd)
        out.commit()


def folder_of(path: Path) -> Path:
    return path.parent if str(path.parent) else Path(".")


BATCH_MARK = ".ondra-"  # in a batch's temporary names: .<target name>.ondra-<batch>-<attempt><suffix>
# The names of the temporary files this module makes: a single output's,
# a batch's, and a WAV whose header is being rewritten (write_channel_mask).
_TEMPORARY = re.compile(r"\..+(\.[0-9a-f]{8}\.part|\.ondra-[0-9a-z]+-[0-9a-z]+(\.\w+)?|\.[0-9a-z_]{8}\.mask)")


def remove_stale_temporaries(target: Path, batch: str | None) -> None:
    """Removes what an earlier attempt of this batch's job for `target` (on a
    worker that died, possibly on another machine) left beside it, and then
    every temporary file of the folder whose writer is gone
    (remove_leftovers)."""
    if batch is not None:
        ours = f"{target.name}{BATCH_MARK}{batch}-"
        with contextlib.suppress(OSError), os.scandir(folder_of(target)) as entries:
            for entry in entries:
                if entry.name.startswith(".") and ours in entry.name:
                    with contextlib.suppress(OSError):
                        os.unlink(entry.path)
    remove_leftovers(folder_of(target))


def remove_leftovers(folder: Path) -> list[str]:
    """Removes the temporary files in `folder` that a run killed outright
    (SIGKILL, a power cut) left, of any age, and returns their names. A live
    writer holds a lock on its temporary file for as long as it exists
    (OutputFile), so its files are never touched; a file is removed only
    while this call holds that lock itself."""
    removed: list[str] = []
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if _TEMPORARY.fullmatch(entry.name) and _remove_if_unowned(Path(entry.path)):
                removed.append(entry.name)
    return removed


def _remove_if_unowned(path: Path) -> bool:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # fails while the writer lives
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def check_folder_writable(folder: Path) -> None:
    """Creates (and removes) a temporary file in `folder`, which is the only
    sure test: permissions, ACLs, read-only mounts. Raises OutputError."""
    with OutputFile(folder / "ondra", overwrite=False):
        pass


class OutputFile:
    """A new temporary file beside `target`, created with the mode the umask
    gives (as any new file would be). With `batch` (a batch's id) its name is
    .<target name>.ondra-<batch>-<attempt><suffix>, so that a retried task can
    find and remove what a killed attempt left (remove_stale_temporaries). commit() puts it in place: without
    `overwrite` only if `target` does not exist at that moment (a file that
    appeared meanwhile raises OutputExists and is left alone); with it, the
    replaced file's permission bits are kept. Leaving the `with` block without
    commit() removes the temporary file."""

    def __init__(self, target: Path, *, overwrite: bool, batch: str | None = None) -> None:
        self.target = target
        self.overwrite = overwrite
        self.batch = batch
        self.marked = False
        folder = folder_of(target)
        while True:
            token = secrets.token_hex(4)
            name = (f".{target.name}{BATCH_MARK}{batch}-{token}{target.suffix}" if batch
                    else f".{target.name}.{token}.part")
            self.path = folder / name
            try:
                self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                # Held until the file is in place or removed: the mark of a
                # live writer (remove_leftovers). Another run's sweep may have
                # taken the new, unlocked file for a leftover: then it is gone
                # (no links) and a new name is drawn.
                fcntl.flock(self.fd, fcntl.LOCK_EX)
                if os.fstat(self.fd).st_nlink > 0:
                    break
                os.close(self.fd)
            except FileExistsError:
                continue
            except FileNotFoundError:
                raise OutputError(f"output folder {folder} does not exist") from None
            except NotADirectoryError:
                raise OutputError(f"output folder {folder} is not a folder") from None
            except OSError as err:
                raise OutputError(f"cannot write in folder {folder}: {err.strerror or err}") from None
        self.committed = False

    def __enter__(self) -> OutputFile:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        if not self.committed:
            with contextlib.suppress(OSError):
                self.path.unlink()
        self.close()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def relock(self) -> None:
        """Takes the lock anew after the file at `path` was replaced (a
        rewritten header), so it still marks a live writer."""
        if os.stat(self.path).st_ino == os.fstat(self.fd).st_ino:
            return  # the same file, still locked
        fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.close()
        self.fd = fd

    def commit(self) -> None:
        # A batch's output carries its batch's id (marked: where the file
        # system takes extended attributes), set last, after any rewrite.
        if self.batch is not None:
            try:
                os.setxattr(self.fd, RUN_MARK, self.batch.encode())
                self.marked = True
            except OSError:
                pass
        # Moved while still locked, so no other run's sweep can take it.
        try:
            if self.overwrite:
                with contextlib.suppress(FileNotFoundError):
                    os.chmod(self.path, os.stat(self.target).st_mode & 0o7777)
                os.replace(self.path, self.target)
            else:
                _move_no_clobber(self.path, self.target)
        finally:
            self.close()
        self.committed = True


def _exists_error(target: Path) -> OutputExists:
    return OutputExists(f"output {target} appeared while it was being written and was left untouched "
                        "(pass --overwrite to replace it)")


# Errors of link() on file systems without hard links (FAT, some network and
# FUSE file systems) and of renameat2() where it or its flag is not supported.
_UNSUPPORTED = frozenset({errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS, errno.EMLINK, errno.EINVAL,
                          errno.EXDEV})


def _move_no_clobber(tmp: Path, target: Path) -> None:
    """Moves tmp to target unless target exists, decided atomically by the
    file system: link() refuses an existing name; where links are not
    supported, renameat2(RENAME_NOREPLACE); where neither is, a check just
    before the rename (a narrow window remains only there)."""
    try:
        os.link(tmp, target)
    except FileExistsError:
        raise _exists_error(target) from None
    except OSError as err:
        if err.errno not in _UNSUPPORTED:
            raise
    else:
        with contextlib.suppress(OSError):
            tmp.unlink()
        return
    if _rename_noreplace(tmp, target):
        return
    if os.path.lexists(target):
        raise _exists_error(target)
    os.rename(tmp, target)


def _rename_noreplace(tmp: Path, target: Path) -> bool:
    """renameat2(..., RENAME_NOREPLACE) through the C library where it exists;
    False when it (or the file system) does not support it."""
    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    at_fdcwd, rename_noreplace = -100, 1
    if renameat2(at_fdcwd, os.fsencode(tmp), at_fdcwd, os.fsencode(target), rename_noreplace) == 0:
        return True
    code = ctypes.get_errno()
    if code == errno.EEXIST:
        raise _exists_error(target)
    if code in _UNSUPPORTED:
        return False
    raise OSError(code, os.strerror(code), str(target))


# --- ondra.read and ondra.write ------------------------------------------------------

def read(path: str | os.PathLike[str]) -> tuple[npt.NDArray[np.float32], int]:
    """The samples of an audio file as float32 (frames, channels) and its
    sample rate in Hz. Raises AudioError naming the file."""
    data, sample_rate, _subtype = read_audio(Path(path))
    return data, sample_rate


def write(path: str | os.PathLike[str], audio: npt.ArrayLike, sample_rate: int, *,
          subtype: str | None = None, overwrite: bool = True, channels_first: bool | None = None,
          bitrate: int | None = None, quality: float | None = None, compression_level: int | None = None) -> None:
    """Writes `audio` (as Chain takes it: 1-D mono, (frames, channels), or
    channels_first) to `path`; the format follows the suffix (.wav, .flac,
    .ogg, .aiff, .mp3), the subtype defaults to the format's (e.g. PCM_16 for WAV;
    'FLOAT' keeps float samples). Coded outputs take encoder settings (see
    ondra.encoding): `bitrate` (kbps, MP3 at a constant bitrate), `quality`
    (MP3 variable bitrate 0-9, 0 best; Ogg Vorbis 0-10, 10 best),
    `compression_level` (FLAC 0-8); a setting the format has no knob for
    raises ValueError. The file appears only when complete; with
    overwrite=False an existing file raises FileExistsError."""
    target = Path(path)
    if not overwrite and target.exists():
        raise FileExistsError(f"{target} exists (pass overwrite=True to replace it)")
    frames, _ = as_frames(audio, channels_first)
    rate = sample_rate_of(sample_rate)
    subtype = output_subtype(target, subtype, None)
    encoding = Encoding(bitrate, quality, compression_level)
    try:
        encoding.settings(format_of(target), subtype, rate)
    except ValueError as err:
        raise ValueError(f"cannot write {target}: {err}") from None
    settings = check_output_format(target, subtype, rate, frames.shape[1], encoding)
    try:
        write_audio_atomic(target, frames, rate, subtype, overwrite=overwrite, settings=settings)
    except sf.LibsndfileError as err:
        cause = system_error(err)
        if isinstance(cause, OSError):
            raise OSError(cause.errno, cause.strerror, str(target)) from None
        raise
    except OutputExists:
        # Appeared while it was written: left as it is.
        raise FileExistsError(f"{target} appeared while it was being written and was left untouched") from None


# --- the speaker layout of WAV files ----------------------------------------------
# The channel mask (dwChannelMask) of a WAVE_FORMAT_EXTENSIBLE fmt chunk, read
# and written without touching the audio. libsndfile writes a plain PCM/float
# fmt chunk for .wav files and has no portable way through soundfile to set the
# mask, so a 5.1 file would lose its layout. These helpers work on the RIFF
# chunks directly; anything they do not recognise (RF64, compressed formats,
# damaged headers) is left alone.

WAVE_FORMAT_PCM = 0x0001
WAVE_FORMAT_IEEE_FLOAT = 0x0003
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# The tail of the KSDATAFORMAT_SUBTYPE_* GUIDs; the first two bytes are the
# plain format tag.
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
_FMT_EXTENSIBLE_SIZE = 40  # bytes: 16 plain + cbSize + 22 extension


def _chunks(f: BinaryIO) -> list[tuple[bytes, int, int]]:
    """(id, offset of the chunk's data, data size) for every chunk of a
    RIFF/WAVE file, walking the 8-byte chunk headers only; empty for
    anything else."""
    size = os.fstat(f.fileno()).st_size
    f.seek(0)
    head = f.read(12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return []
    found = []
    pos = 12
    while pos + 8 <= size:
        f.seek(pos)
        header = f.read(8)
        cid, length = header[:4], struct.unpack_from("<I", header, 4)[0]
        if pos + 8 + length > size:  # a truncated or damaged chunk: stop here
            break
        found.append((cid, pos + 8, length))
        pos += 8 + length + (length & 1)  # chunks are padded to even sizes
    return found


def _fmt_chunk(path: Path) -> tuple[bytes, list[tuple[bytes, int, int]], int] | None:
    """The fmt chunk's data, every chunk, and the fmt data's offset in the
    file, or None when the file has no readable fmt chunk."""
    try:
        with open(path, "rb") as f:
            chunks = _chunks(f)
            for cid, offset, length in chunks:
                if cid == b"fmt " and 16 <= length <= 1024:
                    f.seek(offset)
                    return f.read(length), chunks, offset
    except OSError:
        return None
    return None


def read_channel_mask(path: Path) -> int | None:
    """The channel mask of a WAVE_FORMAT_EXTENSIBLE file, or None (not WAV,
    or no extensible fmt chunk)."""
    fmt = _fmt_chunk(path)
    if fmt is None:
        return None
    data = fmt[0]
    tag = struct.unpack_from("<H", data)[0]
    if tag != WAVE_FORMAT_EXTENSIBLE or len(data) < _FMT_EXTENSIBLE_SIZE:
        return None
    mask: int = struct.unpack_from("<I", data, 20)[0]
    return mask


def write_channel_mask(path: Path, mask: int) -> bool:
    """Gives the WAV file at `path` the channel mask `mask`; returns False
    (and leaves the file as it was) when the file is not a PCM or float WAV.

    An extensible fmt chunk is patched in place (four bytes). A plain fmt
    chunk is turned into an extensible one, which shifts everything after
    it: the file is copied with the new header to a temporary file beside it
    and renamed over it, so it is never seen half-rewritten. Use it on files
    that are not yet visible to anyone (a batch's staging file)."""
    if not 0 <= mask <= 0xFFFFFFFF:
        raise ValueError(f"channel mask {mask} does not fit in 32 bits")
    fmt = _fmt_chunk(path)
    if fmt is None:
        return False
    data, chunks, offset = fmt
    tag, channels, rate, byte_rate, block_align, bits = struct.unpack_from("<HHIIHH", data)
    if tag == WAVE_FORMAT_EXTENSIBLE:
        if len(data) < _FMT_EXTENSIBLE_SIZE:
            return False
        with open(path, "r+b") as f:
            f.seek(offset + 20)
            f.write(struct.pack("<I", mask))
        return True
    # A plain fmt chunk: 16 bytes, or 18 with an empty extension (cbSize 0).
    if tag not in (WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT) or len(data) not in (16, 18):
        return False
    if not any(cid == b"data" for cid, _, _ in chunks):
        return False
    new_fmt = struct.pack("<HHIIHHHHI", WAVE_FORMAT_EXTENSIBLE, channels, rate, byte_rate, block_align,
                          bits, 22, bits, mask) + struct.pack("<H", tag) + _GUID_TAIL
    fd, tmp_name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".mask", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as out, open(path, "rb") as src:
            body = bytearray()
            for cid, data_offset, data_size in chunks:
                if cid == b"fmt ":
                    body += b"fmt " + struct.pack("<I", len(new_fmt)) + new_fmt
                    continue
                padded = data_size + (data_size & 1)
                if cid != b"data":
                    src.seek(data_offset - 8)
                    body += src.read(8 + padded)
                    continue
                out.write(b"RIFF\x00\x00\x00\x00WAVE" + bytes(body))
                body.clear()
                out.write(b"data" + struct.pack("<I", data_size))
                src.seek(data_offset)
                _copy_exactly(src, out, padded)
            out.write(bytes(body))
            total = out.tell()
            if total - 8 > 0xFFFFFFFF:
                return False
            out.seek(4)
            out.write(struct.pack("<I", total - 8))
        os.chmod(tmp_name, os.stat(path).st_mode & 0o7777)  # the file's own mode, not mkstemp's 0600
        os.replace(tmp_name, path)
        return True
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp_name)


def _copy_exactly(src: BinaryIO, dst: BinaryIO, count: int) -> None:
    remaining = count
    while remaining > 0:
        block = src.read(min(remaining, 1 << 20))
        if not block:
            raise OSError("the file ended inside its data chunk")
        dst.write(block)
        remaining -= len(block)
