#include "codec/sample_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

// SSSE3 byte shuffles and SSE4.1 sign extension: part of the x86-64-v2 level
// the build selects where the machine runs it. Elsewhere the scalar loops run;
// both give the same bytes.
#if defined(__SSSE3__) && defined(__SSE4_1__)
#include <smmintrin.h>
#include <tmmintrin.h>
#define ONDRA_CODEC_SSE 1
#endif

namespace ondra::codec {

int SampleFormat::bytes() const {
    switch (coding) {
        case Coding::U8:
        case Coding::S8: return 1;
        case Coding::S16: return 2;
        case Coding::S24: return 3;
        case Coding::S32:
        case Coding::F32: return 4;
        case Coding::F64: return 8;
    }
    return 0;
}

const char* SampleFormat::subtype() const {
    switch (coding) {
        case Coding::U8: return "PCM_U8";
        case Coding::S8: return "PCM_S8";
        case Coding::S16: return "PCM_16";
        case Coding::S24: return "PCM_24";
        case Coding::S32: return "PCM_32";
        case Coding::F32: return "FLOAT";
        case Coding::F64: return "DOUBLE";
    }
    return "";
}

namespace {

constexpr float kFullScale = 2147483648.0f;         // 2^31: the 32-bit code of +1.0
constexpr float kInvFullScale = 1.0f / 2147483648.0f;  // 2^-31
constexpr float kInv16 = 1.0f / 32768.0f;           // 2^-15
constexpr float kInv8 = 1.0f / 128.0f;              // 2^-7

// The 32-bit code of x: x * 2^31 in float (exact: a power of two), at or above
// 2^31 the largest code, at or below -2^31 (and NaN, as the x86 conversion
// gives) the smallest, otherwise rounded to nearest even. Narrower formats
// keep its top bits.
inline std::int32_t code_of(float x) {
    const float s = x * kFullScale;
    if (s >= kFullScale) {
        return INT32_MAX;
    }
    if (!(s > -kFullScale)) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(std::lrintf(s));
}

inline std::uint16_t load16(const unsigned char* p, bool be) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return be ? __builtin_bswap16(v) : v;
}

inline std::uint32_t load32(const unsigned char* p, bool be) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return be ? __builtin_bswap32(v) : v;
}

inline std::uint64_t load64(const unsigned char* p, bool be) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return be ? __builtin_bswap64(v) : v;
}

inline void store16(unsigned char* p, std::uint16_t v, bool be) {
    v = be ? __builtin_bswap16(v) : v;
    std::memcpy(p, &v, 2);
}

inline void store32(unsigned char* p, std::uint32_t v, bool be) {
    v = be ? __builtin_bswap32(v) : v;
    std::memcpy(p, &v, 4);
}

inline void store64(unsigned char* p, std::uint64_t v, bool be) {
    v = be ? __builtin_bswap64(v) : v;
    std::memcpy(p, &v, 8);
}

// A 24-bit sample in the top three bytes of an int32.
inline std::int32_t load24(const unsigned char* p, bool be) {
    const std::uint32_t b0 = p[be ? 2 : 0], b1 = p[1], b2 = p[be ? 0 : 2];
    return static_cast<std::int32_t>((b0 << 8) | (b1 << 16) | (b2 << 24));
}

inline void store24(unsigned char* p, std::int32_t code, bool be) {
    const std::uint32_t u = static_cast<std::uint32_t>(code);
    p[be ? 2 : 0] = static_cast<unsigned char>(u >> 8);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[be ? 0 : 2] = static_cast<unsigned char>(u >> 24);
}

// --- decoding -----------------------------------------------------------------------

// Samples [from, count) one at a time.
void decode_scalar(SampleFormat f, const unsigned char* src, float* dst, std::size_t from,
                   std::size_t count) {
    const bool be = f.big_endian;
    switch (f.coding) {
        case Coding::U8:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<float>(static_cast<int>(src[i]) - 128) * kInv8;
            }
            break;
        case Coding::S8:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<float>(static_cast<signed char>(src[i])) * kInv8;
            }
            break;
        case Coding::S16:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<float>(static_cast<std::int16_t>(load16(src + 2 * i, be))) * kInv16;
            }
            break;
        case Coding::S24:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<float>(load24(src + 3 * i, be)) * kInvFullScale;
            }
            break;
        case Coding::S32:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<float>(static_cast<std::int32_t>(load32(src + 4 * i, be))) *
                         kInvFullScale;
            }
            break;
        case Coding::F32:  // copy_words
            break;
        case Coding::F64:
            for (std::size_t i = from; i < count; ++i) {
                const std::uint64_t bits = load64(src + 8 * i, be);
                double v;
                std::memcpy(&v, &bits, 8);
                dst[i] = static_cast<float>(v);
            }
            break;
    }
}

#if defined(ONDRA_CODEC_SSE)
constexpr char Z = static_cast<char>(0x80);  // pshufb: a zero byte

inline __m128i bytes(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8,
                     char b9, char b10, char b11, char b12, char b13, char b14, char b15) {
    return _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

inline __m128i swap16_mask() { return bytes(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
inline __m128i swap32_mask() { return bytes(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); }

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline void store_scaled(float* dst, __m128i ints, __m128 scale) {
    _mm_storeu_ps(dst, _mm_mul_ps(_mm_cvtepi32_ps(ints), scale));
}

// Returns the first sample left to the scalar loop.
std::size_t decode_sse(SampleFormat f, const unsigned char* src, float* dst, std::size_t count) {
    const bool be = f.big_endian;
    std::size_t i = 0;
    switch (f.coding) {
        case Coding::S16: {
            const __m128 scale = _mm_set1_ps(kInv16);
            for (; i + 8 <= count; i += 8) {
                __m128i raw = load(src + 2 * i);
                if (be) {
                    raw = _mm_shuffle_epi8(raw, swap16_mask());
                }
                store_scaled(dst + i, _mm_cvtepi16_epi32(raw), scale);
                store_scaled(dst + i + 4, _mm_cvtepi16_epi32(_mm_srli_si128(raw, 8)), scale);
            }
            break;
        }
        case Coding::S24: {
            // Sixteen samples (48 bytes, three loads) at a time, each group of
            // four moved to the front and spread into the top bytes of int32s.
            const __m128 scale = _mm_set1_ps(kInvFullScale);
            const __m128i spread = be ? bytes(Z, 2, 1, 0, Z, 5, 4, 3, Z, 8, 7, 6, Z, 11, 10, 9)
                                      : bytes(Z, 0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11);
            for (; i + 16 <= count; i += 16) {
                const unsigned char* p = src + 3 * i;
                const __m128i v0 = load(p), v1 = load(p + 16), v2 = load(p + 32);
                store_scaled(dst + i, _mm_shuffle_epi8(v0, spread), scale);
                store_scaled(dst + i + 4, _mm_shuffle_epi8(_mm_alignr_epi8(v1, v0, 12), spread), scale);
                store_scaled(dst + i + 8, _mm_shuffle_epi8(_mm_alignr_epi8(v2, v1, 8), spread), scale);
                store_scaled(dst + i + 12, _mm_shuffle_epi8(_mm_srli_si128(v2, 4), spread), scale);
            }
            break;
        }
        case Coding::S32: {
            const __m128 scale = _mm_set1_ps(kInvFullScale);
            for (; i + 4 <= count; i += 4) {
                __m128i raw = load(src + 4 * i);
                if (be) {
                    raw = _mm_shuffle_epi8(raw, swap32_mask());
                }
                store_scaled(dst + i, raw, scale);
            }
            break;
        }
        default:
            break;
    }
    return i;
}

// --- encoding -------------------------------------------------------------------------

// Four 32-bit codes (code_of, lane by lane): the conversion gives the
// smallest code for NaN and out-of-range values, so only the top needs fixing.
inline __m128i codes(const float* src) {
    const __m128 full = _mm_set1_ps(kFullScale);
    const __m128 s = _mm_mul_ps(_mm_loadu_ps(src), full);
    const __m128i v = _mm_cvtps_epi32(s);
    return _mm_xor_si128(v, _mm_castps_si128(_mm_cmpge_ps(s, full)));
}

std::size_t encode_sse(SampleFormat f, const float* src, unsigned char* dst, std::size_t count) {
    const bool be = f.big_endian;
    std::size_t i = 0;
    switch (f.coding) {
        case Coding::S16:
            for (; i + 8 <= count; i += 8) {
                const __m128i lo = _mm_srai_epi32(codes(src + i), 16);
                const __m128i hi = _mm_srai_epi32(codes(src + i + 4), 16);
                __m128i packed = _mm_packs_epi32(lo, hi);
                if (be) {
                    packed = _mm_shuffle_epi8(packed, swap16_mask());
                }
                store(dst + 2 * i, packed);
            }
            break;
        case Coding::S24: {
            // The top three bytes of each code, sixteen samples into three stores.
            const __m128i pick = be ? bytes(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, Z, Z, Z, Z)
                                    : bytes(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, Z, Z, Z, Z);
            for (; i + 16 <= count; i += 16) {
                const __m128i a = _mm_shuffle_epi8(codes(src + i), pick);
                const __m128i b = _mm_shuffle_epi8(codes(src + i + 4), pick);
                const __m128i c = _mm_shuffle_epi8(codes(src + i + 8), pick);
                const __m128i d = _mm_shuffle_epi8(codes(src + i + 12), pick);
                unsigned char* p = dst + 3 * i;
                store(p, _mm_or_si128(a, _mm_slli_si128(b, 12)));
                store(p + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
                store(p + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
            }
            break;
        }
        case Coding::S32:
            for (; i + 4 <= count; i += 4) {
                __m128i v = codes(src + i);
                if (be) {
                    v = _mm_shuffle_epi8(v, swap32_mask());
                }
                store(dst + 4 * i, v);
            }
            break;
        default:
            break;
    }
    return i;
}
#endif  // ONDRA_CODEC_SSE

// IEEE singles move as they are, byte-swapped where the file is big-endian.
void copy_words(const unsigned char* src, unsigned char* dst, std::size_t count, bool swap) {
    if (!swap) {
        std::memcpy(dst, src, count * 4);
        return;
    }
    std::size_t i = 0;
#if defined(ONDRA_CODEC_SSE)
    for (; i + 4 <= count; i += 4) {
        store(dst + 4 * i, _mm_shuffle_epi8(load(src + 4 * i), swap32_mask()));
    }
#endif
    for (; i < count; ++i) {
        store32(dst + 4 * i, load32(src + 4 * i, true), false);
    }
}

void encode_scalar(SampleFormat f, const float* src, unsigned char* dst, std::size_t from,
                   std::size_t count) {
    const bool be = f.big_endian;
    switch (f.coding) {
        case Coding::U8:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<unsigned char>((code_of(src[i]) >> 24) + 128);
            }
            break;
        case Coding::S8:
            for (std::size_t i = from; i < count; ++i) {
                dst[i] = static_cast<unsigned char>(code_of(src[i]) >> 24);
            }
            break;
        case Coding::S16:
            for (std::size_t i = from; i < count; ++i) {
                store16(dst + 2 * i, static_cast<std::uint16_t>(code_of(src[i]) >> 16), be);
            }
            break;
        case Coding::S24:
            for (std::size_t i = from; i < count; ++i) {
                store24(dst + 3 * i, code_of(src[i]), be);
            }
            break;
        case Coding::S32:
            for (std::size_t i = from; i < count; ++i) {
                store32(dst + 4 * i, static_cast<std::uint32_t>(code_of(src[i])), be);
            }
            break;
        case Coding::F32:  // copy_words
            break;
        case Coding::F64:
            for (std::size_t i = from; i < count; ++i) {
                const double v = static_cast<double>(src[i]);
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                store64(dst + 8 * i, bits, be);
            }
            break;
    }
}

}  // namespace

void decode_samples(SampleFormat format, const unsigned char* src, float* dst, std::size_t count) {
    if (format.coding == Coding::F32) {
        copy_words(src, reinterpret_cast<unsigned char*>(dst), count, format.big_endian);
        return;
    }
    std::size_t done = 0;
#if defined(ONDRA_CODEC_SSE)
    done = decode_sse(format, src, dst, count);
#endif
    decode_scalar(format, src, dst, done, count);
}

void encode_samples(SampleFormat format, const float* src, unsigned char* dst, std::size_t count) {
    if (format.coding == Coding::F32) {
        copy_words(reinterpret_cast<const unsigned char*>(src), dst, count, format.big_endian);
        return;
    }
    std::size_t done = 0;
#if defined(ONDRA_CODEC_SSE)
    done = encode_sse(format, src, dst, count);
#endif
    encode_scalar(format, src, dst, done, count);
}

// --- PEAK chunk -------------------------------------------------------------------------

PeakTracker::PeakTracker(int channels, Coding coding)
    : channels_(channels),
      coding_(coding),
      value_(static_cast<std::size_t>(channels), 0.0f),
      position_(static_cast<std::size_t>(channels), 0) {
    if (coding == Coding::F64) {
        scratch_.assign(kDoubleBufferSamples, 0.0f);
    }
}

void PeakTracker::update(const float* data, std::size_t frames, std::uint64_t written) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    const std::size_t count = frames * width;
    if (count == 0) {
        return;
    }
    if (coding_ != Coding::F64) {
        update_buffer(data, count, written);
        return;
    }
    // The double writer's buffers: a short last one leaves the rest of the
    // previous buffer in place, which the update still reads.
    std::size_t length = kDoubleBufferSamples;
    for (std::size_t total = 0; total < count; total += length) {
        length = std::min(length, count - total);
        std::memcpy(scratch_.data(), data + total, length * sizeof(float));
        update_buffer(scratch_.data(), length, written + total / width);
    }
}

void PeakTracker::update_buffer(const float* buffer, std::size_t count, std::uint64_t first_frame) {
    const std::size_t width = static_cast<std::size_t>(channels_);
    for (std::size_t chan = 0; chan < width; ++chan) {
        float largest = std::fabs(buffer[chan]);
        std::size_t at = 0;
        for (std::size_t k = chan; k < count; k += width) {
            if (largest < std::fabs(buffer[k])) {
                largest = std::fabs(buffer[k]);
                at = k;
            }
        }
        if (largest > value_[chan]) {
            value_[chan] = largest;
            position_[chan] = first_frame + at / width;
        }
    }
}

}  // namespace ondra::codec
