"""Reading and writing audio files. Outputs are written to a temporary file
beside the target and appear only when complete, with the mode the umask
gives, and never replace an existing file unless asked to."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import filecmp
import secrets
import time
from pathlib import Path
from types import TracebackType

import numpy as np
import soundfile as sf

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
            raise OutputError(f"subtype {wanted} is not available for {fmt} files (valid: {valid})")
        return wanted
    if source_subtype in LINEAR_SUBTYPES and sf.check_format(fmt, source_subtype):
        return source_subtype
    return str(sf.default_subtype(fmt))


def _format_of(path: Path) -> str:
    ext = path.suffix.lower().lstrip(".")
    fmt = {"aif": "AIFF", "aifc": "AIFF", "oga": "OGG"}.get(ext, ext.upper())
    if fmt not in sf.available_formats():
        raise OutputError(f"unknown output format for {path} (use .wav, .flac, .ogg, .aiff or .mp3)")
    return fmt


# What libsndfile cannot write, checked before it is asked to: Vorbis beyond
# 255 channels or 200 kHz crashes inside the encoder instead of failing.
# (format, subtype or None for any) -> (most channels, highest sample rate in Hz)
_LIMITS: dict[tuple[str, str | None], tuple[int, int]] = {
    ("OGG", "VORBIS"): (255, 200_000),
    ("OGG", None): (255, 2**31 - 1),
    ("FLAC", None): (8, 655_350),
}
MAX_CHANNELS = 1024  # libsndfile's limit for every format


def check_output_format(path: Path, subtype: str, sample_rate: int, channels: int) -> None:
    """Raises OutputError naming `path` when its format cannot hold audio of
    this subtype, sample rate and channel count (nothing is written)."""
    import io

    fmt = _format_of(path)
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
        with sf.SoundFile(io.BytesIO(), "w", sample_rate, channels, subtype, format=fmt):
            pass
    except sf.LibsndfileError as err:
        raise OutputError(f"{path}: {what} cannot hold {channels} channel(s) at {sample_rate} Hz "
                          f"({err.error_string.removeprefix('Error : ')})") from None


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
                       overwrite: bool = False, software: str | None = None) -> None:
    """Writes `data` to `path` through a temporary file beside it (see
    OutputFile); `software` is stored in the file's software tag."""
    fmt = _format_of(path)
    with OutputFile(path, overwrite=overwrite) as out:
        with sf.SoundFile(out.fd, "w", sample_rate, data.shape[1], subtype, format=fmt, closefd=False) as f:
            if software is not None:
                f.software = software
            f.write(data)
        out.commit()


def folder_of(path: Path) -> Path:
    return path.parent if str(path.parent) else Path(".")


BATCH_MARK = ".ondra-"  # in a batch's temporary names: .<target name>.ondra-<batch>-<attempt><suffix>
STALE_AFTER = 3600.0  # s without a write after which another batch's temporary file is abandoned


def remove_stale_temporaries(target: Path, batch: str) -> None:
    """Removes what an earlier attempt of this batch's job for `target` (on a
    worker that died) left beside it: its temporary file and the files made
    under its name (names carrying this batch's mark and the target's name);
    and what a batch killed outright left for `target`, once nothing has
    written to it for STALE_AFTER (a live writer keeps its files fresh)."""
    ours = f"{target.name}{BATCH_MARK}{batch}-"
    anyone = f"{target.name}{BATCH_MARK}"
    now = time.time()
    with contextlib.suppress(OSError), os.scandir(folder_of(target)) as entries:
        for entry in entries:
            if not entry.name.startswith(".") or anyone not in entry.name:
                continue
            with contextlib.suppress(OSError):
                if ours in entry.name or now - entry.stat(follow_symlinks=False).st_mtime > STALE_AFTER:
                    os.unlink(entry.path)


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
        folder = folder_of(target)
        while True:
            token = secrets.token_hex(4)
            name = (f".{target.name}{BATCH_MARK}{batch}-{token}{target.suffix}" if batch
                    else f".{target.name}.{token}.part")
            self.path = folder / name
            try:
                self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                break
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
        self.close()
        if not self.committed:
            with contextlib.suppress(OSError):
                self.path.unlink()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def commit(self) -> None:
        self.close()
        if self.overwrite:
            with contextlib.suppress(FileNotFoundError):
                os.chmod(self.path, os.stat(self.target).st_mode & 0o7777)
            os.replace(self.path, self.target)
        else:
            _move_no_clobber(self.path, self.target)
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
