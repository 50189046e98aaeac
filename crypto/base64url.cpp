/*
 * Encodes and decodes padded base64url, choosing an instruction set at run time. The public
 * functions pass base64_best() to the *_with functions, which let a vector loop take a prefix of
 * whole steps and leave the rest to the scalar code. The scalar code therefore has to give the
 * same bytes for any split point, and it alone decides whether a text is rejected. The last group
 * of a final decode is handled apart, since only there may padding stand.
 */
#include "base64url.h"

#include <varq/format.h>
#include "base64url_impl.h"

#include <array>

namespace varq {

namespace {

// Two output characters for every 12-bit value.
constexpr auto pair_table = [] {
    std::array<std::uint16_t, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) {
        auto hi = static_cast<unsigned char>(base64url_alphabet[v >> 6]);
        auto lo = static_cast<unsigned char>(base64url_alphabet[v & 63]);
        // For v = 1 the characters are 'A' and 'B' and the entry is 0x4241, so the low byte is the
        // one that put_pair writes first.
        t[v] = static_cast<std::uint16_t>(hi | (lo << 8));  // little-endian store order
    }
    return t;
}();

// 6-bit value of each character, or 0xff outside the alphabet.
constexpr auto value_table = base64url_values<256>(0xff);

inline void put_pair(char* out, unsigned v) {
    std::uint16_t p = pair_table[v];
    out[0] = static_cast<char>(p & 0xff);
    out[1] = static_cast<char>(p >> 8);
}

void encode_scalar(const std::uint8_t* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        // Three bytes make 24 bits, looked up as two 12-bit halves: "Man" is 0x4d616e, split into
        // 0x4d6 for "TW" and 0x16e for "Fu".
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        put_pair(out, v >> 12);
        put_pair(out + 2, v & 0xfff);
    }
    if (std::size_t rest = n - i; rest > 0) {
        // The one or two bytes left over sit at the top of the 24 bits with zeros below, which
        // gives the zero unused bits that the decoder insists on: 'M' becomes "TQ==".
        unsigned v = unsigned{in[i]} << 16;
        if (rest == 2) v |= unsigned{in[i + 1]} << 8;
        out[0] = base64url_alphabet[(v >> 18) & 63];
        out[1] = base64url_alphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? base64url_alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

// The three bytes of a group's 24 bits.
inline void put_three(std::uint8_t* out, unsigned v) {
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
}

// Decodes whole groups of four alphabet characters; false if any character is outside the alphabet.
bool decode_groups_scalar(const unsigned char* s, std::size_t n, std::uint8_t* out) {
    // Valid values are at most 63, so only the 0xff marker can set the top two bits. They are
    // gathered over the whole input and tested once, which means output has already been written
    // when this returns false.
    unsigned bad = 0;
    for (std::size_t i = 0, o = 0; i < n; i += 4, o += 3) {
        unsigned a = value_table[s[i]], b = value_table[s[i + 1]], c = value_table[s[i + 2]], d = value_table[s[i + 3]];
        bad |= a | b | c | d;
        put_three(out + o, (a << 18) | (b << 12) | (c << 6) | d);
    }
    return (bad & 0xc0) == 0;
}

bool cpu_has_avx2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__)
    // All three features are needed, because the AVX-512 loops are compiled for exactly this set.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

constexpr base64_isa all_variants[] = {base64_isa::scalar, base64_isa::avx2, base64_isa::avx512};

}  // namespace

std::span<const base64_isa> base64_variants() { return all_variants; }

bool base64_supported(base64_isa isa) {
    switch (isa) {
    case base64_isa::scalar: return true;
    case base64_isa::avx2: return cpu_has_avx2();
    case base64_isa::avx512: return cpu_has_avx512();
    }
    return false;
}

const char* base64_name(base64_isa isa) {
    switch (isa) {
    case base64_isa::scalar: return "scalar";
    case base64_isa::avx2: return "avx2";
    case base64_isa::avx512: return "avx512";
    }
    return "?";
}

base64_isa base64_best() {
    // Widest first: a processor with both sets must not stop at AVX2.
    if (cpu_has_avx512()) return base64_isa::avx512;
    if (cpu_has_avx2()) return base64_isa::avx2;
    return base64_isa::scalar;
}

void base64url_encode_with(base64_isa isa, const std::uint8_t* in, std::size_t n, char* out) {
    std::size_t done = 0;
    if (isa == base64_isa::avx512)
        done = simd::encode_avx512(in, n, out);
    else if (isa == base64_isa::avx2)
        done = simd::encode_avx2(in, n, out);
    // A vector step takes 24 or 48 bytes, so `done` is a multiple of 3 and the output offset is
    // exact. With AVX2 and n = 100, four steps use 96 bytes for 128 characters, and the last 4
    // bytes give 8 more.
    encode_scalar(in + done, n - done, out + done / 3 * 4);
}

void base64url_encode(const std::uint8_t* in, std::size_t n, char* out) {
    base64url_encode_with(base64_best(), in, n, out);
}

std::string base64url_encode(std::string_view bytes) {
    std::string out(base64_size(bytes.size()), '\0');
    base64url_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::optional<std::size_t> base64url_decode_with(base64_isa isa, const char* in, std::size_t n, std::uint8_t* out,
                                                 bool final) {
    if (n % 4 != 0) return std::nullopt;
    // Must come before the subtraction below, which would wrap around for an empty final text.
    if (n == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    // The last group may carry padding; every other group is four alphabet characters.
    std::size_t full = final ? n - 4 : n;
    std::size_t done = 0;
    if (isa == base64_isa::avx512)
        done = simd::decode_avx512(in, full, out);
    else if (isa == base64_isa::avx2)
        done = simd::decode_avx2(in, full, out);
    // A vector loop stops before a step with a bad character, so this call meets that character
    // and rejects it. '=' is outside the alphabet too, so padding in an earlier group fails here.
    if (!decode_groups_scalar(s + done, full - done, out + done / 4 * 3)) return std::nullopt;
    std::size_t o = full / 4 * 3;
    if (!final) return o;

    const unsigned char* g = s + full;
    unsigned a = value_table[g[0]], b = value_table[g[1]];
    // Padding can't stand in the first two places: one byte already needs two characters.
    if ((a | b) & 0xc0) return std::nullopt;
    if (g[2] == '=') {
        // One byte: "xx==", the low four bits of the second character unused and zero.
        if (g[3] != '=' || (b & 0x0f) != 0) return std::nullopt;
        // "TQ==" has the values 19 and 16, giving 76 + 1 = 77, which is 'M'. "TR==" would give the
        // same byte, but its unused bits are not zero, so it was refused above.
        out[o] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return o + 1;
    }
    unsigned c = value_table[g[2]];
    if (c & 0xc0) return std::nullopt;
    if (g[3] == '=') {
        // Two bytes: "xxx=", the low two bits of the third character unused and zero.
        if ((c & 0x03) != 0) return std::nullopt;
        // "TWE=" has the values 19, 22 and 4, which join to 0x4d61, the bytes of "Ma".
        unsigned v = (a << 10) | (b << 4) | (c >> 2);
        out[o] = static_cast<std::uint8_t>(v >> 8);
        out[o + 1] = static_cast<std::uint8_t>(v);
        return o + 2;
    }
    unsigned d = value_table[g[3]];
    if (d & 0xc0) return std::nullopt;
    put_three(out + o, (a << 18) | (b << 12) | (c << 6) | d);
    return o + 3;
}

std::optional<std::size_t> base64url_decode(const char* in, std::size_t n, std::uint8_t* out, bool final) {
    return base64url_decode_with(base64_best(), in, n, out, final);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Sized for a text without padding, then cut by the one or two bytes that padding stands for.
    // A length that is not a multiple of four rounds down here, but is refused before anything is
    // written.
    std::string out(text.size() / 4 * 3, '\0');
    auto n = base64url_decode(text.data(), text.size(), reinterpret_cast<std::uint8_t*>(out.data()));
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace varq
