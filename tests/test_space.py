"""The space types, reverb and convolution, through ondra._native (process and
Stream with spec dicts). The reverb's decay is measured from its impulse
response as acousticians measure a room's: octave band, Schroeder's backward
integration, a line fitted from -5 to -35 dB (T30). Convolution is held to a
float64 scipy.signal.fftconvolve. Both must give the same bits for any
chunking of a stream and any worker count."""

import numpy as np
import pytest
import scipy.signal

from ondra._native import Stream, effect_catalog, process

SR = 48000


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def impulse_response(spec, seconds, channels=1, sr=SR):
    x = np.zeros((int(seconds * sr), channels), np.float32)
    x[0] = 1.0
    return process(x, sr, [spec])


def t30(ir, sr, centre):
    """Reverberation time (s) of one octave band of `ir`."""
    sos = scipy.signal.butter(3, [centre / np.sqrt(2), centre * np.sqrt(2)], btype="bandpass", fs=sr,
                              output="sos")
    band = scipy.signal.sosfilt(sos, ir.astype(np.float64))
    energy = np.cumsum(band[::-1] ** 2)[::-1]
    level = 10 * np.log10(energy / energy[0])
    fit = (level <= -5) & (level >= -35)
    slope = np.polyfit(np.arange(len(band))[fit] / sr, level[fit], 1)[0]
    return -60.0 / slope


def reverb(**keys):
    return {"type": "reverb", "mix": 1.0, **keys}


def error_db(actual, reference):
    return 10 * np.log10(np.sum((actual - reference) ** 2) / np.sum(reference ** 2))


# --- reverb -----------------------------------------------------------------------------------

@pytest.mark.parametrize("decay_s, damping, size, sr", [
    (0.3, 0.5, 1.0, SR), (1.0, 0.0, 1.0, SR), (1.0, 0.9, 0.25, SR), (4.0, 0.5, 2.0, SR),
    (10.0, 0.5, 1.0, SR), (10.0, 0.9, 1.0, SR), (2.0, 0.7, 1.0, 16000), (1.0, 0.5, 1.0, 96000),
])
def test_decay_at_1khz_is_decay_s(decay_s, damping, size, sr):
    ir = impulse_response(reverb(decay_s=decay_s, damping=damping, size=size, early=0.0), decay_s * 1.6 + 0.3,
                          sr=sr)[:, 0]
    assert t30(ir, sr, 1000) == pytest.approx(decay_s, rel=0.15)


def test_damping_shortens_the_decay_at_8khz_to_its_ratio():
    decay = 2.0
    times = []
    for damping in (0.0, 0.3, 0.6, 0.9):
        ir = impulse_response(reverb(decay_s=decay, damping=damping, early=0.0), decay * 1.6 + 0.3)[:, 0]
        times.append(t30(ir, SR, 8000))
        assert times[-1] == pytest.approx((1 - damping) * decay, rel=0.15)
        assert t30(ir, SR, 1000) == pytest.approx(decay, rel=0.15)
    assert times == sorted(times, reverse=True)


@pytest.mark.parametrize("source", ["impulse", "noise"])
def test_full_width_tails_are_decorrelated_and_zero_width_tails_identical(source):
    x = np.zeros((3 * SR, 2), np.float32)
    if source == "impulse":
        x[0] = 1.0
    else:
        x[: SR // 4] = np.random.default_rng(2).standard_normal((SR // 4, 1)).astype(np.float32)
    late = slice(SR // 4 + SR // 10, None)  # past the input and the early reflections
    wide = process(x, SR, [reverb(decay_s=2.0, width=1.0)])[late]
    assert abs(np.corrcoef(wide[:, 0], wide[:, 1])[0, 1]) < 0.3
    narrow = process(x, SR, [reverb(decay_s=2.0, width=0.0)])
    np.testing.assert_array_equal(bits(narrow[:, 0]), bits(narrow[:, 1]))


EXTREME = [
    dict(decay_s=20.0, damping=0.0, size=0.25, diffusion=1.0),
    dict(decay_s=20.0, damping=0.9, size=2.0, early=1.0, predelay_ms=500.0),
    dict(decay_s=0.1, damping=0.9, size=2.0, diffusion=1.0, early=1.0),
    dict(decay_s=1e9, damping=-5.0, size=1e9, diffusion=9.0, early=9.0, width=-1.0, mix=7.0),
    dict(decay_s=float("nan"), damping=float("nan"), size=float("nan"), diffusion=float("nan"),
         predelay_ms=float("nan"), early=float("nan"), width=float("nan"), low_cut_hz=float("nan"),
         high_cut_hz=float("nan"), mix=float("nan")),
    dict(decay_s=5.0, low_cut_hz=5.0, high_cut_hz=1e9),
    dict(decay_s=5.0, low_cut_hz=1e9, high_cut_hz=5.0),
]


@pytest.mark.parametrize("keys", EXTREME, ids=range(len(EXTREME)))
def test_every_setting_is_finite_and_decays_to_silence(keys):
    # A loud burst, then silence: the output stays finite, its level after the
    # burst never rises (0.25 s windows, allowing for beating between modes),
    # and no subnormal number ever leaves the reverb.
    x = np.zeros((4 * SR, 2), np.float32)
    x[: SR // 2] = np.random.default_rng(1).standard_normal((SR // 2, 2)).astype(np.float32) * 8
    y = process(x, SR, [reverb(**keys)])
    assert np.isfinite(y).all()
    windows = np.sqrt(np.mean(y[SR:].astype(np.float64).reshape(-1, SR // 4, 2) ** 2, axis=(1, 2)))
    assert (windows[1:] <= 1.5 * np.maximum.accumulate(windows)[:-1]).all()
    assert not ((y != 0) & (np.abs(y) < np.finfo(np.float32).tiny)).any()


def test_a_short_decay_ends_in_exact_silence():
    x = np.zeros((3 * SR, 1), np.float32)
    x[:4800] = 0.5
    y = process(x, SR, [reverb(decay_s=0.2, damping=0.7)])
    assert not y[2 * SR:].any()


def test_channels_stay_as_they_are_pairs_share_a_network_a_lone_channel_has_its_own():
    x = np.random.default_rng(4).standard_normal((SR, 3)).astype(np.float32)
    spec = [reverb(decay_s=1.0, mix=0.4)]
    three = process(x, SR, spec)
    assert three.shape == x.shape
    np.testing.assert_array_equal(bits(three[:, :2]), bits(process(x[:, :2], SR, spec)))
    np.testing.assert_array_equal(bits(three[:, 2:]), bits(process(x[:, 2:], SR, spec)))
    # A pair's network hears its mid, (L + R) / 2: the same mid, the same wet.
    mid = (x[:, :1] + x[:, 1:2]) * np.float32(0.5)
    wet = process(x[:, :2], SR, [reverb(decay_s=1.0)])
    np.testing.assert_array_equal(bits(wet), bits(process(np.hstack([mid, mid]), SR, [reverb(decay_s=1.0)])))


def test_mix_blends_the_dry_signal_with_the_wet_one():
    x = np.random.default_rng(5).standard_normal((SR // 2, 2)).astype(np.float32)
    wet = process(x, SR, [reverb(decay_s=0.8)])
    np.testing.assert_array_equal(bits(process(x, SR, [reverb(decay_s=0.8, mix=0.0)])), bits(x))
    mix = np.float32(0.3)
    np.testing.assert_array_equal(bits(process(x, SR, [reverb(decay_s=0.8, mix=0.3)])),
                                  bits((np.float32(1) - mix) * x + mix * wet))


def test_wet_signal_has_about_the_input_energy_and_predelay_delays_it():
    for decay, size in ((0.5, 0.5), (4.0, 2.0)):
        ir = impulse_response(reverb(decay_s=decay, size=size, damping=0.0, early=0.0), decay * 1.6 + 0.5)
        assert np.sum(ir.astype(np.float64) ** 2) == pytest.approx(1.0, rel=0.25)
    ir = impulse_response(reverb(decay_s=0.5, predelay_ms=100.0, early=1.0), 1.0)
    assert not ir[: SR // 10].any() and ir[SR // 10: SR // 10 + SR // 100].any()


# --- convolution --------------------------------------------------------------------------------

def decaying_noise(frames, channels, seed):
    rng = np.random.default_rng(seed)
    envelope = np.exp(-np.arange(frames) / (0.25 * frames + 1))[:, None]
    return (rng.standard_normal((frames, channels)) * envelope).astype(np.float32)


@pytest.mark.parametrize("ir_frames, ir_channels, channels, partition", [
    (1, 1, 1, 0),         # a single tap
    (100, 1, 2, 0),       # shorter than a partition, mono response on stereo
    (256, 2, 2, 256),     # exactly one partition, a response per channel
    (257, 1, 1, 256),     # one frame into a second partition
    (3000, 2, 2, 64),     # many small partitions
    (24000, 1, 3, 0),     # 0.5 s, chosen partition
    (144000, 2, 2, 0),    # 3 s, stereo
])
def test_convolution_matches_float64_scipy(ir_frames, ir_channels, channels, partition):
    x = decaying_noise(2 * SR, channels, seed=1) * np.float32(0.3)
    ir = decaying_noise(ir_frames, ir_channels, seed=2)
    y = process(x, SR, [{"type": "convolution", "ir": ir if ir_channels > 1 else ir[:, 0], "partition": partition}])
    reference = scipy.signal.fftconvolve(x.astype(np.float64), ir.astype(np.float64), axes=0)[: len(x)]
    assert y.shape == x.shape
    assert error_db(y, reference) <= -100


def test_gain_mix_predelay_and_normalize_act_as_documented():
    x = decaying_noise(SR, 2, seed=3)
    ir = decaying_noise(2000, 1, seed=4)[:, 0] * np.float32(3)
    delay = 480  # 10 ms
    h = np.concatenate([np.zeros(delay), ir.astype(np.float64)])
    wet = scipy.signal.fftconvolve(x.astype(np.float64), h[:, None], axes=0)[: len(x)]
    unit = h / np.sqrt(np.sum(h ** 2))
    wet_unit = scipy.signal.fftconvolve(x.astype(np.float64), unit[:, None], axes=0)[: len(x)]
    cases = [
        (dict(gain_db=-6.0), 10 ** (-6 / 20) * wet),
        (dict(mix=0.25), 0.75 * x + 0.25 * wet),
        (dict(normalize=1, gain_db=3.0), 10 ** (3 / 20) * wet_unit),
    ]
    for keys, expected in cases:
        y = process(x, SR, [{"type": "convolution", "ir": ir, "predelay_ms": 10.0, **keys}])
        assert error_db(y, expected) <= -100, keys


def test_without_a_response_the_signal_passes_as_it_is():
    x = decaying_noise(5000, 2, 21)
    np.testing.assert_allclose(process(x, SR, [{"type": "convolution"}]), x, atol=1e-6)


def test_a_response_at_another_rate_is_resampled_to_the_chains():
    """Recorded at 44.1 kHz, used at 48 kHz: the response resampled with
    ondra.resample (the same "high" quality), then convolved (float64 reference)."""
    from ondra import resample

    x = decaying_noise(6000, 2, 22)
    ir = decaying_noise(3000, 2, 23)
    y = process(x, SR, [{"type": "convolution", "ir": ir, "ir_sample_rate": 44100}])
    at_48k = resample(ir, 44100, SR).astype(np.float64)
    reference = np.stack([scipy.signal.fftconvolve(x[:, c].astype(np.float64), at_48k[:, c])[: len(x)]
                          for c in range(2)], axis=1)
    assert error_db(y, reference) < -100


def test_partition_is_the_latency_and_process_compensates_it():
    x = decaying_noise(SR, 2, seed=5)
    for ir_frames, latency in ((1, 256), (24000, 4096), (144000, 16384)):
        spec = [{"type": "convolution", "ir": decaying_noise(ir_frames, 1, 6)[:, 0]}]
        stream = Stream(spec, SR, 2)
        assert stream.latency == latency
        assert stream.ring_frames == latency + ir_frames
        # The stream lags by the latency; process drops it.
        streamed = np.concatenate([stream.process(x), stream.tail(latency)])[latency:]
        np.testing.assert_array_equal(bits(streamed), bits(process(x, SR, spec)))


def test_the_callers_response_is_copied_and_left_alone():
    ir = decaying_noise(500, 2, seed=7)
    before = ir.copy()
    x = decaying_noise(4000, 2, seed=8)
    stream = Stream([{"type": "convolution", "ir": ir}], SR, 2)
    ir[:] = 0.0
    np.testing.assert_array_equal(stream.process(x), Stream([{"type": "convolution", "ir": before}], SR, 2).process(x))
    ir[:] = before
    process(x, SR, [{"type": "convolution", "ir": ir, "normalize": 1, "gain_db": 6.0}])
    np.testing.assert_array_equal(ir, before)


SHAPE = r'^"ir" must be an array of samples shaped \(frames,\) or \(frames, channels\)'
BAD = [
    (dict(ir=np.zeros(0, np.float32)), 1, '^convolution: "ir" is empty'),
    (dict(ir=np.zeros((10, 0), np.float32)), 1, '^convolution: "ir" is empty'),
    (dict(ir=np.array([0.5, np.nan], np.float32)), 1,
     r'^convolution: "ir" holds a non-finite sample \(nan at frame 1, channel 0\)'),
    (dict(ir=np.array([[0.5, 0.1], [np.inf, 0.0]], np.float32)), 2,
     r"^convolution: .*non-finite sample \(inf at frame 1, channel 0\)"),
    (dict(ir=np.zeros((4, 2, 2), np.float32)), 2, SHAPE + "; it has 3 dimensions"),
    (dict(ir="rooms/hall.wav"), 1, SHAPE + ", not str"),
    (dict(ir=np.ones((8, 2), np.float32)), 3,
     r'^convolution: "ir" has 2 channels; a chain of 3 channel\(s\) takes a mono impulse response or one '
     r"with 3 channel\(s\)\.$"),
    (dict(ir=np.ones(8, np.float32), ir_sample_rate=-1), 1, '^convolution: "ir_sample_rate" must be'),
    (dict(ir=np.ones(8, np.float32), partition=100), 1,
     '^convolution: "partition" must be 0 .* or a power of two from 64 to 65536 frames, not 100'),
    (dict(ir=np.zeros(8, np.float32), normalize=1), 1,
     '^convolution: "normalize" needs an impulse response that is not all zeros'),
    # The input spectra of 10^8 channels are far beyond any machine's memory.
    (dict(ir=np.ones(8, np.float32)), 10 ** 8, "^convolution: .* more than this machine's memory"),
]


@pytest.mark.parametrize("keys, channels, message", BAD, ids=range(len(BAD)))
def test_bad_responses_are_refused_with_one_clear_message(keys, channels, message):
    spec = {"type": "convolution", **keys}
    with pytest.raises(ValueError, match=message):
        process(np.zeros((0, channels), np.float32), SR, [spec])
    with pytest.raises(ValueError, match=message):
        Stream([spec], SR, channels)


# --- both -----------------------------------------------------------------------------------------

SPECS = {
    "reverb": reverb(decay_s=1.2, mix=0.5, predelay_ms=3.0, low_cut_hz=80.0, high_cut_hz=9000.0),
    "reverb-mono-tail": reverb(decay_s=0.4, size=0.25, diffusion=1.0),
    "convolution": {"type": "convolution", "ir": decaying_noise(5000, 1, 9), "mix": 0.6, "partition": 512},
    "convolution-stereo": {"type": "convolution", "ir": decaying_noise(700, 3, 10), "predelay_ms": 2.0},
}


@pytest.mark.parametrize("name", SPECS)
@pytest.mark.parametrize("workers, block_size", [(1, 2048), (2, 7), (3, 1000)])
def test_any_chunking_and_worker_count_gives_the_whole_calls_bits(name, workers, block_size):
    spec = [SPECS[name]]
    x = decaying_noise(SR, 3, seed=11)
    x[SR // 2: SR // 2 + 4000] = 0.0  # silence inside: tails ring into tiny values
    whole = process(x, SR, spec)
    np.testing.assert_array_equal(bits(process(x, SR, spec, block_size=block_size, workers=workers)), bits(whole))
    stream = Stream(spec, SR, 3, block_size=block_size, workers=workers)
    rng = np.random.default_rng(workers)
    pieces, start = [], 0
    while start < len(x):
        n = int(rng.choice([0, 1, 3, 64, 255, 257, 4096, 9000]))
        pieces.append(stream.process(x[start:start + n]))
        start += n
    latency = stream.latency
    pieces.append(stream.tail(latency))
    np.testing.assert_array_equal(bits(np.concatenate(pieces)[latency:]), bits(whole))


def test_ring_frames_cover_the_tail():
    x = np.zeros((SR // 10, 2), np.float32)
    x[0] = 1.0
    for spec in (reverb(decay_s=0.5, predelay_ms=50.0), reverb(decay_s=3.0, damping=0.0)):
        stream = Stream([spec], SR, 2)
        ring = stream.ring_frames
        assert ring < 2.2 * spec["decay_s"] * SR  # about 1.6 x RT60, plus the paths
        y = np.concatenate([stream.process(x), stream.tail(ring - len(x))])
        peak = np.max(np.abs(y))
        # Past the declared ring-out the tail is below -96 dB of its peak.
        assert np.max(np.abs(stream.tail(SR))) < peak * 10 ** (-96 / 20)


def test_catalogue_lists_the_space_types_after_the_cores():
    everything = effect_catalog()
    core = [t for t in everything if t["core"]]
    assert everything[: len(core)] == core
    space = {t["name"]: t for t in everything if t["family"] == "space"}
    assert set(space) == {"reverb", "convolution"} and not any(t["core"] for t in space.values())
    ir = space["convolution"]["params"][0]
    assert (ir["key"], ir["kind"], ir["default"], ir["example"]) == ("ir", "audio", None, None)
    assert all(p["kind"] != "audio" for t in core for p in t["params"])


@pytest.mark.parametrize("type_name", ["reverb", "convolution"])
def test_each_key_is_read_with_its_default_and_its_example_acts(type_name):
    (record,) = [t for t in effect_catalog() if t["name"] == type_name]
    x = decaying_noise(SR // 2, 2, seed=12)
    base_spec = {"type": type_name}
    if type_name == "convolution":
        base_spec["ir"] = decaying_noise(2000, 1, 13)[:, 0]
    base = process(x, SR, [base_spec])
    for p in record["params"]:
        if p["kind"] == "audio":
            continue
        np.testing.assert_array_equal(process(x, SR, [{**base_spec, p["key"]: p["default"]}]), base, p["key"])
        if p["key"] in ("ir_sample_rate", "partition"):
            # The only other rate accepted is the chain's own; a partition
            # moves the latency, which process compensates.
            continue
        changed = process(x, SR, [{**base_spec, p["key"]: p["example"]}])
        assert not np.array_equal(changed, base), f"{p['key']}={p['example']} changed nothing"
