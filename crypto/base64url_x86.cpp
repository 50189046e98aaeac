// Vector loops of the base64url codec for x86-64. Each function is compiled for its own instruction set and
// is only called after the processor has been checked (base64url.cpp), so the rest of the library stays
// plain x86-64.
#include <varq/format.h>
#include "base64url_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

namespace varq::simd {

namespace {

// 6-bit value of each 7-bit character, 0x80 for a character outside the alphabet.
constexpr auto ascii_values = base64url_values<128>(0x80);

// AVX-512 encoding, byte k of 4-byte lane g: the three input bytes 3g..3g+2 laid out so that the lane, read
// as a little-endian number, holds them big-endian in its low 24 bits.
constexpr auto encode_gather = [] {
    std::array<std::uint8_t, 64> t{};
    for (unsigned g = 0; g < 16; ++g) {
        t[4 * g] = static_cast<std::uint8_t>(3 * g + 2);
        t[4 * g + 1] = static_cast<std::uint8_t>(3 * g + 1);
        t[4 * g + 2] = static_cast<std::uint8_t>(3 * g);
        t[4 * g + 3] = static_cast<std::uint8_t>(3 * g);
    }
    return t;
}();

// AVX-512 decoding: each 4-byte lane holds 24 bits, low byte first; output byte 3g+k is lane byte 2-k.
constexpr auto decode_scatter = [] {
    std::array<std::uint8_t, 64> t{};
    for (unsigned g = 0; g < 16; ++g)
        for (unsigned k = 0; k < 3; ++k) t[3 * g + k] = static_cast<std::uint8_t>(4 * g + 2 - k);
    return t;
}();

}  // namespace

__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
    // Each 128-bit half takes 12 input bytes from a 16-byte load, so a step needs 28 readable bytes.
    // Per 4-byte lane the bytes b0 b1 b2 are placed as b1 b0 b2 b1: two 16-bit words b0b1 and b1b2.
    const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Word b0b1 holds characters 0 (bits 10..15) and 1 (bits 4..9); word b1b2 holds 2 (6..11) and 3 (0..5).
    const __m256i mask_02 = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i shift_02 = _mm256_set1_epi32(0x04000040);  // high half of the product: >> 10 and >> 6
    const __m256i mask_13 = _mm256_set1_epi32(0x003f03f0);
    const __m256i shift_13 = _mm256_set1_epi32(0x01000010);  // low half of the product: << 4 and << 8
    // Character = value + offset, the offset chosen by range: 0..25 'A', 26..51 'a', 52..61 '0', 62 '-', 63 '_'.
    const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0,  //
                                             71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0);
    std::size_t i = 0;
    for (; n - i >= 28; i += 24, out += 32) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), gather);
        __m256i values = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(v, mask_02), shift_02),
                                         _mm256_mullo_epi16(_mm256_and_si256(v, mask_13), shift_13));
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));  // 0 below 52, then 1..12
        __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        range = _mm256_or_si256(range, _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
        __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}

// 0xff in each byte of `c` that lies in first..last, as signed bytes.
__attribute__((target("avx2"))) inline __m256i in_range(__m256i c, char first, char last) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(first - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(last + 1)), c));
}

__attribute__((target("avx2"))) std::size_t decode_avx2(const char* in, std::size_t n, std::uint8_t* out) {
    const __m256i pair_weights = _mm256_set1_epi32(0x01400140);  // a*64 + b per 16-bit word
    const __m256i quad_weights = _mm256_set1_epi32(0x00011000);  // ab*4096 + cd per 32-bit lane
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t i = 0;
    for (; n - i >= 32; i += 32, out += 24) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // Signed comparisons: bytes 0x80..0xff are negative and fall in no range.
        __m256i upper = in_range(c, 'A', 'Z');
        __m256i lower = in_range(c, 'a', 'z');
        __m256i digit = in_range(c, '0', '9');
        __m256i dash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-'));
        __m256i under = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'));
        __m256i valid =
            _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(dash, under)));
        if (_mm256_movemask_epi8(valid) != -1) break;
        __m256i offset =
            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-'A')),
                                            _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a'))),
                            _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')),
                                            _mm256_or_si256(_mm256_and_si256(dash, _mm256_set1_epi8(62 - '-')),
                                                            _mm256_and_si256(under, _mm256_set1_epi8(63 - '_')))));
        __m256i values = _mm256_add_epi8(c, offset);
        __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pair_weights), quad_weights);
        __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, pack), join);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

#define VARQ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// GCC 12's own VBMI intrinsics start from an undefined vector and then warn about it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

VARQ_AVX512 std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, char* out) {
    const __m512i gather = _mm512_loadu_si512(encode_gather.data());
    // Bit offsets of characters 0..3 in each 32-bit lane (and again 32 bits up): 18, 12, 6, 0.
    const __m512i fields = _mm512_set1_epi64(0x20262c3200060c12);
    const __m512i chars = _mm512_loadu_si512(base64url_alphabet.data());
    constexpr __mmask64 first_48 = (std::uint64_t{1} << 48) - 1;
    std::size_t i = 0;
    for (; n - i >= 48; i += 48, out += 64) {
        __m512i v = _mm512_maskz_loadu_epi8(first_48, in + i);
        __m512i values = _mm512_multishift_epi64_epi8(fields, _mm512_permutexvar_epi8(gather, v));
        _mm512_storeu_si512(out, _mm512_permutexvar_epi8(values, chars));  // uses the low 6 bits of each value
    }
    return i;
}

VARQ_AVX512 std::size_t decode_avx512(const char* in, std::size_t n, std::uint8_t* out) {
    const __m512i values_lo = _mm512_loadu_si512(ascii_values.data());
    const __m512i values_hi = _mm512_loadu_si512(ascii_values.data() + 64);
    const __m512i scatter = _mm512_loadu_si512(decode_scatter.data());
    const __m512i pair_weights = _mm512_set1_epi32(0x01400140);
    const __m512i quad_weights = _mm512_set1_epi32(0x00011000);
    constexpr __mmask64 first_48 = (std::uint64_t{1} << 48) - 1;
    std::size_t i = 0;
    for (; n - i >= 64; i += 64, out += 48) {
        __m512i c = _mm512_loadu_si512(in + i);
        __m512i values = _mm512_permutex2var_epi8(values_lo, c, values_hi);  // table[c & 127]
        // A character at or above 0x80, or one that maps to 0x80, is not in the alphabet.
        if (_mm512_movepi8_mask(_mm512_or_si512(values, c)) != 0) break;
        __m512i bits = _mm512_madd_epi16(_mm512_maddubs_epi16(values, pair_weights), quad_weights);
        _mm512_mask_storeu_epi8(out, first_48, _mm512_permutexvar_epi8(scatter, bits));
    }
    return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace varq::simd

#else

namespace varq::simd {
std::size_t encode_avx2(const std::uint8_t*, std::size_t, char*) { return 0; }
std::size_t decode_avx2(const char*, std::size_t, std::uint8_t*) { return 0; }
std::size_t encode_avx512(const std::uint8_t*, std::size_t, char*) { return 0; }
std::size_t decode_avx512(const char*, std::size_t, std::uint8_t*) { return 0; }
}  // namespace varq::simd

#endif
