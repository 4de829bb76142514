"""Test material shared by the level and meter tests: music-like, speech-like
and noise signals as float64 (frames, channels) arrays."""

import numpy as np


def noise(n, channels, rate, rng):
    return 0.1 * rng.standard_normal((n, channels))


def music(n, channels, rate, rng):
    """Chords with harmonics under a slow swell, different per channel."""
    t = np.arange(n)[:, None] / rate
    out = np.zeros((n, channels))
    for k, f in enumerate((110.0, 220.0, 330.0, 440.0, 1760.0, 5000.0)):
        out += (0.15 / (k + 1)) * np.sin(2 * np.pi * f * t * (1 + 0.01 * np.arange(channels)) + k)
    return out * (0.6 + 0.4 * np.sin(2 * np.pi * 0.5 * t))


def speech(n, channels, rate, rng):
    """Syllable-rate bursts of band-limited noise with pauses (the gates act)."""
    from scipy.signal import butter, sosfilt

    sos = butter(4, [200, 4000], btype="band", fs=rate, output="sos")
    voiced = sosfilt(sos, rng.standard_normal((n, channels)), axis=0)
    t = np.arange(n)[:, None] / rate
    syllables = np.clip(np.sin(2 * np.pi * 4.0 * t), 0, None) ** 2
    pauses = (np.floor(t / 0.7) % 3 != 2)  # a 0.7 s pause after every 1.4 s of talk
    return 0.3 * voiced * syllables * pauses + 1e-5 * rng.standard_normal((n, channels))
