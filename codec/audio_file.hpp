#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/container.hpp"
#include "codec/sample_codec.hpp"

namespace ondra::codec {

// Decodes the samples of a PCM or float WAV, RF64, W64 or AIFF file to
// interleaved float32, in large reads straight from the file. One thread
// reads at a time (read and close lock each other out).
class FileReader {
public:
    // Opens and parses `path`; throws IoError or Unsupported.
    explicit FileReader(const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    const Layout& layout() const { return layout_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t position() const { return position_; }

    // Decodes up to `frames` frames into `out` (frames x channels floats) and
    // returns how many it decoded: fewer at the end of the data (or where the
    // file turns out shorter than it was when opened), 0 after it.
    std::size_t read(float* out, std::size_t frames);
    void close();

private:
    std::mutex mutex_;
    int fd_ = -1;
    Layout layout_;
    std::uint64_t frames_ = 0;
    std::uint64_t position_ = 0;
    std::vector<unsigned char> raw_;
};

// Writes a PCM or float WAV, W64 or AIFF file to an open descriptor: the
// header of an empty file as given (libsndfile's, with the tags in it), the
// samples encoded after it, and on close() the fields that depend on the
// length (sizes, frame counts, the PEAK chunk, a pad byte) filled in. The
// descriptor stays open. One thread writes at a time.
class FileWriter {
public:
    // `header`: a complete file of this format with no samples, whose data
    // chunk comes last. Throws Unsupported for another kind of header, IoError
    // when it cannot be written.
    FileWriter(int fd, const unsigned char* header, std::size_t size);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    const Layout& layout() const { return layout_; }
    std::uint64_t frames() const { return frames_; }

    // Encodes and writes `frames` frames of interleaved float32.
    void write(const float* data, std::size_t frames);
    // Completes the header (left as given when no frames were written);
    // later calls do nothing.
    void close();

private:
    void put32(std::uint64_t at, std::uint32_t value);
    void put64(std::uint64_t at, std::uint64_t value);

    std::mutex mutex_;
    int fd_;
    Layout layout_;
    std::uint64_t frames_ = 0;
    std::uint64_t max_data_bytes_;
    PeakTracker peaks_;
    std::vector<unsigned char> raw_;
    bool closed_ = false;
};

}  // namespace ondra::codec
