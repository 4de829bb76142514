#include "codec/audio_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondra::codec {

namespace {

// Encoded bytes moved per system call: large enough that the calls cost
// nothing next to the conversion, small enough to stay in the L2 cache.
constexpr std::size_t kRawBytes = std::size_t{1} << 18;

std::vector<unsigned char> raw_buffer(std::size_t frame_bytes) {
    return std::vector<unsigned char>(std::max(kRawBytes / frame_bytes, std::size_t{1}) * frame_bytes);
}

Layout header_layout(const unsigned char* header, std::size_t size) {
    const Layout layout = parse_layout(MemorySource(header, size));
    const bool empty = layout.data_offset == size && layout.data_bytes == 0;
    const bool peak_fits = layout.peak_at == 0 ||
                           layout.peak_bytes == 8 + 8 * static_cast<std::uint64_t>(layout.channels);
    // An SSND chunk without an offset before its samples.
    const bool plain_ssnd =
        layout.container != Container::AIFF || layout.data_offset == layout.data_size_at + 4 + 8;
    if (layout.container == Container::RF64 || !empty || !peak_fits || !plain_ssnd) {
        throw Unsupported("not the header of an empty WAV, W64 or AIFF file");
    }
    return layout;
}

// A float as libsndfile writes one into a header: rebuilt field by field
// from frexp() rather than copied, so a value below 1e-30 (subnormals, and
// the silence of an all-zero channel) becomes 0 and an infinite one 0.5 (its
// exponent field 126, its mantissa 0).
std::uint32_t header_float_bits(float value) {
    if (std::fabs(value) < 1e-30) {
        return 0;
    }
    const std::uint32_t sign = value < 0.0f ? 0x80000000u : 0u;
    const float magnitude = std::fabs(value);
    if (!std::isfinite(magnitude)) {
        return sign | (126u << 23);
    }
    int exponent = 0;
    const float fraction = static_cast<float>(std::frexp(static_cast<double>(magnitude), &exponent));
    const std::uint32_t mantissa =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(fraction * 16777216.0f)) & 0x7FFFFFu;
    return sign | ((static_cast<std::uint32_t>(exponent + 126) & 0xFFu) << 23) | mantissa;
}

}  // namespace

// --- reading -----------------------------------------------------------------------------

FileReader::FileReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw IoError(errno, "open");
    }
    try {
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            throw IoError(errno, "stat");
        }
        if (!S_ISREG(st.st_mode)) {
            throw Unsupported("not a regular file");
        }
        layout_ = parse_layout(FileSource(fd_, static_cast<std::uint64_t>(st.st_size)));
        frames_ = layout_.frames();
        raw_ = raw_buffer(layout_.frame_bytes());
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

FileReader::~FileReader() { close(); }

void FileReader::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t FileReader::read(float* out, std::size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        throw IoError(EBADF, "read");
    }
    const std::size_t frame_bytes = layout_.frame_bytes();
    const std::size_t samples_per_frame = static_cast<std::size_t>(layout_.channels);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(frames, frames_ - position_));
    std::size_t done = 0;
    while (done < wanted) {
        const std::size_t take = std::min(wanted - done, raw_.size() / frame_bytes);
        const std::size_t bytes = take * frame_bytes;
        const std::size_t got = read_fully(fd_, layout_.data_offset + position_ * frame_bytes, raw_.data(), bytes);
        const std::size_t whole = got / frame_bytes;
        decode_samples(layout_.format, raw_.data(), out + done * samples_per_frame, whole * samples_per_frame);
        done += whole;
        position_ += whole;
        if (got < bytes) {
            frames_ = position_;  // the file has shrunk since it was opened
            break;
        }
    }
    return done;
}

// --- writing -----------------------------------------------------------------------------

FileWriter::FileWriter(int fd, const unsigned char* header, std::size_t size)
    : fd_(fd),
      layout_(header_layout(header, size)),
      // RIFF and AIFF count the file in 32 bits (less the 8 bytes of the outer chunk's header).
      max_data_bytes_(layout_.container == Container::W64 ? UINT64_MAX / 2
                                                          : 0xFFFFFFFFull + 8 - 1 - layout_.data_offset),
      peaks_(layout_.channels, layout_.format.coding),
      raw_(raw_buffer(layout_.frame_bytes())) {
    write_fully(fd_, 0, header, size);
}

void FileWriter::write(const float* data, std::size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        throw IoError(EBADF, "write");
    }
    const std::size_t frame_bytes = layout_.frame_bytes();
    const std::size_t samples_per_frame = static_cast<std::size_t>(layout_.channels);
    if (frames > (max_data_bytes_ - frames_ * frame_bytes) / frame_bytes) {
        throw IoError(EFBIG, "write");
    }
    if (layout_.peak_at != 0) {
        peaks_.update(data, frames, frames_);
    }
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t take = std::min(frames - done, raw_.size() / frame_bytes);
        encode_samples(layout_.format, data + done * samples_per_frame, raw_.data(), take * samples_per_frame);
        write_fully(fd_, layout_.data_offset + frames_ * frame_bytes, raw_.data(), take * frame_bytes);
        done += take;
        frames_ += take;
    }
}

void FileWriter::put32(std::uint64_t at, std::uint32_t value) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) {
        const int shift = layout_.big_endian_header() ? 24 - 8 * i : 8 * i;
        b[i] = static_cast<unsigned char>(value >> shift);
    }
    write_fully(fd_, at, b, 4);
}

void FileWriter::put64(std::uint64_t at, std::uint64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(value >> (8 * i));  // W64 only: little-endian
    }
    write_fully(fd_, at, b, 8);
}

void FileWriter::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    if (frames_ == 0) {
        // The header as given is libsndfile's own for an empty file, down to
        // its quirks (a RIFF size that leaves out the tags).
        return;
    }
    const std::uint64_t data_bytes = frames_ * layout_.frame_bytes();
    const bool w64 = layout_.container == Container::W64;
    // RIFF and AIFF chunks have even sizes: an odd data chunk is followed by a zero byte.
    const std::uint64_t pad = !w64 && (data_bytes & 1) ? 1 : 0;
    if (pad) {
        const unsigned char zero = 0;
        write_fully(fd_, layout_.data_offset + data_bytes, &zero, 1);
    }
    const std::uint64_t file_bytes = layout_.data_offset + data_bytes + pad;
    if (w64) {
        put64(layout_.size_at, file_bytes);
        put64(layout_.data_size_at, 24 + data_bytes);
        if (layout_.fact_at != 0) {
            put64(layout_.fact_at, frames_);
        }
        return;
    }
    put32(layout_.size_at, static_cast<std::uint32_t>(file_bytes - 8));
    if (layout_.container == Container::AIFF) {
        // libsndfile counts an AIFF file's pad byte as sample data: in the SSND
        // chunk's size (which also holds its offset and block size fields) and,
        // where it completes a frame (8-bit mono), in COMM's frame count.
        const std::uint64_t counted = data_bytes + pad;
        put32(layout_.data_size_at, static_cast<std::uint32_t>(8 + counted));
        put32(layout_.comm_frames_at, static_cast<std::uint32_t>(counted / layout_.frame_bytes()));
    } else {
        put32(layout_.data_size_at, static_cast<std::uint32_t>(data_bytes));
    }
    if (layout_.fact_at != 0) {
        put32(layout_.fact_at, static_cast<std::uint32_t>(frames_));
    }
    if (layout_.peak_at != 0) {
        // Version (kept), the time of writing in seconds since 1970, then value and frame per channel.
        put32(layout_.peak_at + 4, static_cast<std::uint32_t>(std::time(nullptr)));
        for (int ch = 0; ch < layout_.channels; ++ch) {
            const std::uint32_t bits = header_float_bits(peaks_.value(ch));
            const std::uint64_t at = layout_.peak_at + 8 + 8 * static_cast<std::uint64_t>(ch);
            put32(at, bits);
            put32(at + 4, static_cast<std::uint32_t>(peaks_.position(ch)));
        }
    }
}

}  // namespace ondra::codec
