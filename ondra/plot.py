"""Before/after plots: waveform and spectrogram of the first channel."""

from __future__ import annotations

from pathlib import Path

import numpy as np


class PlotUnavailable(RuntimeError):
    pass


def read_first_channel(path: Path) -> np.ndarray:
    """Channel 0 of a file as float32 (frames, 1), read in chunks so that only
    the one channel is held."""
    import soundfile as sf

    with sf.SoundFile(str(path)) as f:
        parts = [block[:, :1].copy() for block in f.blocks(blocksize=1 << 16, dtype="float32", always_2d=True)]
    return np.concatenate(parts) if parts else np.zeros((0, 1), np.float32)


def plot_before_after(before: np.ndarray, after: np.ndarray, sample_rate: int, path: Path, title: str, *,
                      overwrite: bool = False, software: str | None = None) -> None:
    """Writes the plot to `path` (its format from the suffix) through a
    temporary file beside it, never replacing a file unless `overwrite`;
    `software` goes into the file's Software tag (PNG)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as err:
        raise PlotUnavailable(
            "plotting needs matplotlib: pip install 'ondra[plot]' (or pip install matplotlib)"
        ) from err

    fig, axes = plt.subplots(2, 2, figsize=(12, 6), constrained_layout=True)
    for col, (label, data) in enumerate((("before", before), ("after", after))):
        mono = data[:, 0] if data.ndim == 2 and data.shape[1] else np.zeros(0, np.float32)
        t = np.arange(len(mono)) / sample_rate
        axes[0, col].plot(t, mono, linewidth=0.4)
        axes[0, col].set_title(f"{label}: waveform (channel 0)")
        axes[0, col].set_xlabel("time (s)")
        axes[0, col].set_ylim(-1.05, 1.05)
        if len(mono) >= 256:
            axes[1, col].specgram(np.nan_to_num(mono), NFFT=1024 if len(mono) >= 1024 else 256,
                                  Fs=sample_rate, noverlap=512 if len(mono) >= 1024 else 128, cmap="magma")
        axes[1, col].set_title(f"{label}: spectrogram")
        axes[1, col].set_xlabel("time (s)")
        axes[1, col].set_ylabel("frequency (Hz)")
    fig.suptitle(title)
    from ondra.audio import OutputFile

    try:
        with OutputFile(path, overwrite=overwrite) as out:
            with open(out.fd, "wb", closefd=False) as handle:
                fig.savefig(handle, format=path.suffix.lower().lstrip(".") or "png", dpi=110,
                            metadata={"Software": software} if software else None)
            out.commit()
    finally:
        plt.close(fig)
