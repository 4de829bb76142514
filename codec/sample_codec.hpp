#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondra::codec {

// How one sample is stored in a PCM or float file.
enum class Coding : std::uint8_t {
    U8,   // unsigned 8-bit, 128 is zero (WAV's 8-bit PCM)
    S8,   // signed 8-bit (AIFF's)
    S16,
    S24,
    S32,
    F32,  // IEEE single
    F64,  // IEEE double
};

struct SampleFormat {
    Coding coding = Coding::S16;
    bool big_endian = false;

    int bytes() const;
    bool is_float() const { return coding == Coding::F32 || coding == Coding::F64; }
    // The subtype name the Python side and libsndfile use: "PCM_16", "FLOAT", ...
    const char* subtype() const;
};

// Decodes `count` samples to float32 as libsndfile's sf_read_float does with
// its default normalisation: an integer sample times 2^-(bits-1) (exact for 8
// to 24 bits; a 32-bit sample is rounded to float first, to nearest even),
// float samples copied bit for bit, double samples rounded to float.
void decode_samples(SampleFormat format, const unsigned char* src, float* dst, std::size_t count);

// Encodes `count` float32 samples as libsndfile's sf_write_float does with
// normalisation and clipping on (how the soundfile package opens files for
// writing): an integer sample is x * 2^31 rounded to nearest even, x >= 1 gives
// the largest code, x <= -1 and NaN the smallest, then the top bits are kept
// (an arithmetic shift right, so -0.5 of a step goes down); float samples are
// stored as they are, double samples widened.
void encode_samples(SampleFormat format, const float* src, unsigned char* dst, std::size_t count);

// The per-channel sample peaks a float file's PEAK chunk records, updated
// exactly as libsndfile updates them while writing: for each channel, the
// largest |x| of a buffer (the first largest; a NaN at a channel's first
// sample of a buffer hides that buffer) replaces the channel's peak if
// larger, with its frame position. A FLOAT file takes each write call as one
// buffer; a DOUBLE file converts in buffers of kDoubleBufferSamples samples,
// which need not hold whole frames (libsndfile then still reads each buffer
// as if it started at channel 0, with samples of the previous buffer where
// this one is shorter than a frame).
class PeakTracker {
public:
    static constexpr std::size_t kDoubleBufferSamples = 1024;

    PeakTracker(int channels, Coding coding);

    // `frames` interleaved frames of one write call; `written` frames came before it.
    void update(const float* data, std::size_t frames, std::uint64_t written);

    float value(int channel) const { return value_[static_cast<std::size_t>(channel)]; }
    std::uint64_t position(int channel) const { return position_[static_cast<std::size_t>(channel)]; }

private:
    void update_buffer(const float* buffer, std::size_t count, std::uint64_t first_frame);

    int channels_;
    Coding coding_;
    std::vector<float> value_;
    std::vector<std::uint64_t> position_;
    std::vector<float> scratch_;  // the DOUBLE writer's conversion buffer, as it stands
};

}  // namespace ondra::codec
