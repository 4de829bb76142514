#include "codec/container.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ondra::codec {

std::size_t MemorySource::read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset >= size_) {
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::memcpy(out, data_ + offset, count);
    return count;
}

std::size_t FileSource::read(std::uint64_t offset, void* out, std::size_t n) const {
    return read_fully(fd_, offset, out, n);
}

std::size_t read_fully(int fd, std::uint64_t offset, void* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char*>(out) + done, n - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw IoError(errno, "read");
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void write_fully(int fd, std::uint64_t offset, const void* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = ::pwrite(fd, static_cast<const char*>(data) + done, n - done,
                                     static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw IoError(errno, "write");
        }
        if (put == 0) {
            throw IoError(ENOSPC, "write");
        }
        done += static_cast<std::size_t>(put);
    }
}

namespace {

// The tail shared by the GUIDs of W64's chunks ('fmt ', 'data', 'fact', ...)
// after their first four bytes, and the GUIDs of its file header.
constexpr unsigned char kW64ChunkTail[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1,
                                             0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
constexpr unsigned char kW64Riff[16] = {'r',  'i',  'f',  'f',  0x2e, 0x91, 0xcf, 0x11,
                                        0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
constexpr unsigned char kW64Wave[16] = {'w',  'a',  'v',  'e',  0xf3, 0xac, 0xd3, 0x11,
                                        0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT after their leading format tag.
constexpr unsigned char kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool is(const unsigned char* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// Chunk ids are four printable ASCII characters; anything else means the
// walk has lost its way (a damaged header), which libsndfile may repair.
bool printable(const unsigned char* id) {
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

[[noreturn]] void unsupported(const char* what) { throw Unsupported(what); }

void read_exactly(const ByteSource& source, std::uint64_t offset, void* out, std::size_t n) {
    if (source.read(offset, out, n) != n) {
        unsupported("the header ends early");
    }
}

std::uint64_t padded(std::uint64_t size) { return size + (size & 1); }

// A RIFF or W64 fmt chunk (`size` bytes at `offset`).
void parse_fmt(const ByteSource& source, std::uint64_t offset, std::uint64_t size, Layout& layout) {
    if (size < 16) {
        unsupported("fmt chunk too short");
    }
    unsigned char fmt[40] = {};
    read_exactly(source, offset, fmt, static_cast<std::size_t>(std::min<std::uint64_t>(size, 40)));
    std::uint16_t tag = le16(fmt);
    const int channels = le16(fmt + 2);
    const int block_align = le16(fmt + 12);
    const int bits = le16(fmt + 14);
    if (tag == kFormatExtensible) {
        if (size < 40 || le16(fmt + 16) < 22 || std::memcmp(fmt + 26, kSubformatTail, 14) != 0) {
            unsupported("extensible fmt chunk of another kind");
        }
        tag = le16(fmt + 24);
    }
    Coding coding;
    if (tag == kFormatPcm && bits == 8) {
        coding = Coding::U8;
    } else if (tag == kFormatPcm && bits == 16) {
        coding = Coding::S16;
    } else if (tag == kFormatPcm && bits == 24) {
        coding = Coding::S24;
    } else if (tag == kFormatPcm && bits == 32) {
        coding = Coding::S32;
    } else if (tag == kFormatFloat && bits == 32) {
        coding = Coding::F32;
    } else if (tag == kFormatFloat && bits == 64) {
        coding = Coding::F64;
    } else {
        unsupported("sample format");
    }
    layout.format = SampleFormat{coding, false};
    layout.channels = channels;
    if (channels < 1 || static_cast<std::size_t>(block_align) != layout.frame_bytes()) {
        unsupported("channels or block alignment");
    }
}

// The data's length: what the header says, cut at the end of the file; a
// streaming writer's placeholder (all ones) means "to the end", as libsndfile
// reads it (a size of 0 is taken at its word).
std::uint64_t data_length(std::uint64_t declared, bool placeholder, std::uint64_t offset,
                          std::uint64_t file_size) {
    const std::uint64_t available = file_size > offset ? file_size - offset : 0;
    return placeholder ? available : std::min(declared, available);
}

Layout parse_riff(const ByteSource& source, bool rf64) {
    Layout layout;
    layout.container = rf64 ? Container::RF64 : Container::WAV;
    layout.size_at = 4;
    const std::uint64_t file_size = source.size();
    bool have_fmt = false;
    std::uint64_t ds64_data = 0;
    bool have_ds64 = false;
    std::uint64_t pos = 12;
    while (pos + 8 <= file_size) {
        unsigned char head[8];
        read_exactly(source, pos, head, 8);
        const std::uint32_t size = le32(head + 4);
        if (!printable(head)) {
            unsupported("damaged chunk list");
        }
        if (is(head, "ds64") && rf64) {
            unsigned char ds64[16];
            if (size < 16) {
                unsupported("ds64 chunk too short");
            }
            read_exactly(source, pos + 8, ds64, 16);
            ds64_data = le64(ds64 + 8);
            have_ds64 = true;
        } else if (is(head, "fmt ")) {
            parse_fmt(source, pos + 8, size, layout);
            have_fmt = true;
        } else if (is(head, "fact")) {
            layout.fact_at = pos + 8;
        } else if (is(head, "PEAK")) {
            layout.peak_at = pos + 8;
            layout.peak_bytes = size;
        } else if (is(head, "data")) {
            if (!have_fmt) {
                unsupported("data before fmt");
            }
            layout.data_offset = pos + 8;
            layout.data_size_at = pos + 4;
            if (rf64 && size == 0xFFFFFFFFu) {
                if (!have_ds64) {
                    unsupported("RF64 without ds64");
                }
                layout.data_bytes = data_length(ds64_data, false, layout.data_offset, file_size);
            } else {
                layout.data_bytes = data_length(size, size == 0xFFFFFFFFu, layout.data_offset, file_size);
            }
            return layout;
        }
        pos += 8 + padded(size);
    }
    unsupported("no data chunk");
}

Layout parse_w64(const ByteSource& source) {
    Layout layout;
    layout.container = Container::W64;
    layout.size_at = 16;
    const std::uint64_t file_size = source.size();
    bool have_fmt = false;
    std::uint64_t pos = 40;
    while (pos + 24 <= file_size) {
        unsigned char head[24];
        read_exactly(source, pos, head, 24);
        const std::uint64_t size = le64(head + 16);  // with the 24 bytes of GUID and size
        if (size < 24 || size > file_size) {
            unsupported("damaged chunk list");
        }
        const bool known = std::memcmp(head + 4, kW64ChunkTail, 12) == 0;
        if (known && is(head, "fmt ")) {
            parse_fmt(source, pos + 24, size - 24, layout);
            have_fmt = true;
        } else if (known && is(head, "fact")) {
            layout.fact_at = pos + 24;
        } else if (known && is(head, "data")) {
            if (!have_fmt) {
                unsupported("data before fmt");
            }
            layout.data_offset = pos + 24;
            layout.data_size_at = pos + 16;
            layout.data_bytes = data_length(size - 24, false, layout.data_offset, file_size);
            return layout;
        }
        pos += (size + 7) / 8 * 8;
    }
    unsupported("no data chunk");
}

void parse_comm(const ByteSource& source, std::uint64_t offset, std::uint32_t size, bool aifc,
                Layout& layout) {
    unsigned char comm[22] = {};
    if (size < (aifc ? 22u : 18u)) {
        unsupported("COMM chunk too short");
    }
    read_exactly(source, offset, comm, aifc ? 22 : 18);
    const int channels = be16(comm);
    const int bits = be16(comm + 6);
    const unsigned char* kind = comm + 18;
    Coding coding;
    bool big_endian = true;
    if (!aifc || is(kind, "NONE") || is(kind, "twos")) {
        switch (bits) {
            case 8: coding = Coding::S8; break;
            case 16: coding = Coding::S16; break;
            case 24: coding = Coding::S24; break;
            case 32: coding = Coding::S32; break;
            default: unsupported("sample size");
        }
    } else if (is(kind, "sowt")) {
        big_endian = false;
        switch (bits) {
            case 16: coding = Coding::S16; break;
            case 24: coding = Coding::S24; break;
            case 32: coding = Coding::S32; break;
            default: unsupported("sample size");
        }
    } else if (is(kind, "raw ") && bits == 8) {
        coding = Coding::U8;
    } else if ((is(kind, "fl32") || is(kind, "FL32")) && bits == 32) {
        coding = Coding::F32;
    } else if ((is(kind, "fl64") || is(kind, "FL64")) && bits == 64) {
        coding = Coding::F64;
    } else {
        unsupported("AIFC compression");
    }
    layout.format = SampleFormat{coding, big_endian};
    layout.channels = channels;
    layout.comm_frames_at = offset + 2;
    if (channels < 1) {
        unsupported("channels");
    }
}

Layout parse_aiff(const ByteSource& source, bool aifc) {
    Layout layout;
    layout.container = Container::AIFF;
    layout.size_at = 4;
    const std::uint64_t file_size = source.size();
    bool have_comm = false;
    bool have_ssnd = false;
    std::uint64_t ssnd_declared = 0;
    std::uint64_t pos = 12;
    // COMM may follow SSND: every chunk is walked, up to one that runs past the end.
    while (pos + 8 <= file_size) {
        unsigned char head[8];
        read_exactly(source, pos, head, 8);
        const std::uint32_t size = be32(head + 4);
        if (!printable(head)) {
            unsupported("damaged chunk list");
        }
        if (is(head, "COMM")) {
            parse_comm(source, pos + 8, size, aifc, layout);
            have_comm = true;
        } else if (is(head, "PEAK")) {
            layout.peak_at = pos + 8;
            layout.peak_bytes = size;
        } else if (is(head, "SSND")) {
            if (have_ssnd || size < 8) {
                unsupported("SSND chunk");
            }
            unsigned char ssnd[8];
            read_exactly(source, pos + 8, ssnd, 8);
            const std::uint32_t skip = be32(ssnd);
            if (skip > size - 8) {
                unsupported("SSND offset");
            }
            layout.data_offset = pos + 16 + skip;
            layout.data_size_at = pos + 4;
            ssnd_declared = size - 8 - skip;
            have_ssnd = true;
        }
        const std::uint64_t next = pos + 8 + padded(size);
        if (next > file_size) {
            break;
        }
        pos = next;
    }
    if (!have_comm || !have_ssnd) {
        unsupported("no COMM or SSND chunk");
    }
    layout.data_bytes = data_length(ssnd_declared, false, layout.data_offset, file_size);
    return layout;
}

}  // namespace

Layout parse_layout(const ByteSource& source) {
    unsigned char head[40] = {};
    const std::size_t got = source.read(0, head, sizeof head);
    if (got >= 12 && (is(head, "RIFF") || is(head, "RF64")) && is(head + 8, "WAVE")) {
        return parse_riff(source, is(head, "RF64"));
    }
    if (got >= 40 && std::memcmp(head, kW64Riff, 16) == 0 && std::memcmp(head + 24, kW64Wave, 16) == 0) {
        return parse_w64(source);
    }
    if (got >= 12 && is(head, "FORM") && (is(head + 8, "AIFF") || is(head + 8, "AIFC"))) {
        return parse_aiff(source, is(head + 8, "AIFC"));
    }
    unsupported("not a WAV, RF64, W64 or AIFF file");
}

}  // namespace ondra::codec
