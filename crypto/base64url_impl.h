// The base64url codec's instruction-set variants, for the tests and the benchmarks. The public functions of
// base64url.h always use the fastest variant that this processor supports; every variant gives the same
// bytes and rejects the same texts.
#pragma once

#include <varq/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varq {

// The 6-bit value of each of the first N characters, and `outside` for a character outside the alphabet.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> base64url_values(std::uint8_t outside) {
    std::array<std::uint8_t, N> t{};
    t.fill(outside);
    for (std::size_t i = 0; i < base64url_alphabet.size(); ++i)
        t[static_cast<unsigned char>(base64url_alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}

enum class base64_isa {
    scalar,  // a lookup table per 12 bits (encoding) and per character (decoding)
    avx2,    // 24 bytes per step
    avx512,  // 48 bytes per step: AVX-512 BW + VBMI byte permutes
};

// Every variant, scalar first; and whether this processor (and its operating system) can run one.
std::span<const base64_isa> base64_variants();
bool base64_supported(base64_isa isa);
const char* base64_name(base64_isa isa);
// The variant that the public functions use here.
base64_isa base64_best();

// As base64url_encode / base64url_decode, with the variant given. The variant must be supported.
void base64url_encode_with(base64_isa isa, const std::uint8_t* in, std::size_t n, char* out);
std::optional<std::size_t> base64url_decode_with(base64_isa isa, const char* in, std::size_t n, std::uint8_t* out,
                                                 bool final = true);

namespace simd {
// The vector loops. Each handles a prefix of whole steps and returns how much of the input it used (for
// decoding, whole groups of four alphabet characters, no padding); the scalar code does the rest. A decoding
// step that meets any character outside the alphabet stops there, so the scalar code finds and rejects it.
std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out);
std::size_t decode_avx2(const char* in, std::size_t n, std::uint8_t* out);
std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, char* out);
std::size_t decode_avx512(const char* in, std::size_t n, std::uint8_t* out);
}  // namespace simd

}  // namespace varq
