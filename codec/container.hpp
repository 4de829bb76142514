#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "codec/sample_codec.hpp"

namespace ondra::codec {

// A file these codecs do not decode (another container, a compressed or odd
// sample format, a header they cannot follow): the caller uses libsndfile.
class Unsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed system call; `error` is its errno.
class IoError : public std::runtime_error {
public:
    IoError(int error, const std::string& what) : std::runtime_error(what), error(error) {}
    int error;
};

enum class Container : std::uint8_t { WAV, RF64, W64, AIFF };

// Where a file's samples lie and how they are stored, from its header. The
// *_at fields are the byte offsets of the header fields that depend on the
// data's length (0 where the header has no such field); a writer fills them
// in when it closes the file.
struct Layout {
    Container container = Container::WAV;
    SampleFormat format;
    int channels = 0;
    std::uint64_t data_offset = 0;  // bytes from the start of the file
    std::uint64_t data_bytes = 0;   // as the header says, cut at the end of the file

    std::uint64_t size_at = 0;         // RIFF/FORM size (W64: 8 bytes, the file's length)
    std::uint64_t data_size_at = 0;    // data/SSND chunk size (W64: 8 bytes)
    std::uint64_t fact_at = 0;         // fact chunk's frame count (W64: 8 bytes)
    std::uint64_t peak_at = 0;         // PEAK chunk's data
    std::uint64_t peak_bytes = 0;      // its size
    std::uint64_t comm_frames_at = 0;  // AIFF COMM's frame count

    std::size_t frame_bytes() const {
        return static_cast<std::size_t>(channels) * static_cast<std::size_t>(format.bytes());
    }
    std::uint64_t frames() const { return data_bytes / frame_bytes(); }
    bool big_endian_header() const { return container == Container::AIFF; }
};

// Bytes of a header: the first `size` bytes of a file or of memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to n bytes from `offset` into `out`; fewer only at the end.
    virtual std::size_t read(std::uint64_t offset, void* out, std::size_t n) const = 0;
    virtual std::uint64_t size() const = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(std::uint64_t offset, void* out, std::size_t n) const override;
    std::uint64_t size() const override { return size_; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

class FileSource : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::size_t read(std::uint64_t offset, void* out, std::size_t n) const override;
    std::uint64_t size() const override { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

// Reads the header of a WAV (RIFF, also WAVE_FORMAT_EXTENSIBLE), RF64, W64
// or AIFF/AIFC file with PCM or float samples. Throws Unsupported for
// anything else, IoError when the source cannot be read.
Layout parse_layout(const ByteSource& source);

// pread() of exactly n bytes where the file has them; returns the bytes read
// (fewer only at the end of the file). Throws IoError.
std::size_t read_fully(int fd, std::uint64_t offset, void* out, std::size_t n);
// pwrite() of all n bytes. Throws IoError.
void write_fully(int fd, std::uint64_t offset, const void* data, std::size_t n);

}  // namespace ondra::codec
