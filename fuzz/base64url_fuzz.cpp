// Fuzz target: the strict base64url decoder, and the encoder it must agree with.
//
// The input is taken as text to decode and, separately, as bytes to encode. Properties:
//  - the decoder accepts a text only when it is canonical: encoding what it decoded gives the text back;
//  - it never writes past a buffer of the documented size (an exact heap buffer, so ASan sees overruns);
//  - the piecewise form (no padding allowed) accepts exactly the texts made of alphabet characters;
//  - any bytes encode to base64_size(n) characters that decode back to the same bytes;
//  - where the codec has vector variants, each one that this processor runs gives the same bytes and
//    refuses the same texts as the scalar code.
#include <varq/format.h>
#include "base64url.h"
#include "fuzz_util.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if __has_include("base64url_impl.h")
#include "base64url_impl.h"
#define VARQ_FUZZ_BASE64_VARIANTS 1
#endif

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes into a heap buffer of exactly the size the decoder may fill.
template <typename Decode>
std::optional<std::string> decode_exact(std::string_view text, Decode&& decode) {
    std::size_t cap = text.size() / 4 * 3;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[cap]);
    std::optional<std::size_t> n = decode(text.data(), text.size(), buf.get());
    if (!n) return std::nullopt;
    FUZZ_CHECK(*n <= cap);
    return std::string(reinterpret_cast<const char*>(buf.get()), *n);
}

std::optional<std::string> decode_exact(std::string_view text, bool final) {
    return decode_exact(text, [&](const char* in, std::size_t n, std::uint8_t* out) {
        return varq::base64url_decode(in, n, out, final);
    });
}

#ifdef VARQ_FUZZ_BASE64_VARIANTS
void check_variants_agree(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::string want(varq::base64_size(text.size()), '\0');
    varq::base64url_encode_with(varq::base64_isa::scalar, bytes, text.size(), want.data());
    for (varq::base64_isa isa : varq::base64_variants()) {
        if (!varq::base64_supported(isa)) continue;
        // Encoding into an exact heap buffer, so that a vector store past the end shows.
        std::unique_ptr<char[]> got(new char[want.size()]);
        varq::base64url_encode_with(isa, bytes, text.size(), got.get());
        FUZZ_CHECK(std::string_view(got.get(), want.size()) == want);
        if (text.size() % 4 != 0) continue;
        for (bool final : {true, false}) {
            auto decode = [&](varq::base64_isa variant) {
                return decode_exact(text, [&](const char* in, std::size_t n, std::uint8_t* out) {
                    return varq::base64url_decode_with(variant, in, n, out, final);
                });
            };
            FUZZ_CHECK(decode(isa) == decode(varq::base64_isa::scalar));
        }
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = decode_exact(text, true)) {
        FUZZ_CHECK(varq::base64url_encode(*bytes) == text);
        FUZZ_CHECK(varq::base64url_decode(text) == bytes);
    } else {
        FUZZ_CHECK(!varq::base64url_decode(text));
    }

    if (size % 4 == 0) {
        bool all_alphabet = true;
        for (char c : text) all_alphabet = all_alphabet && in_alphabet(c);
        auto piece = decode_exact(text, false);
        FUZZ_CHECK(piece.has_value() == all_alphabet);
        if (piece) {
            FUZZ_CHECK(piece->size() == size / 4 * 3);
            FUZZ_CHECK(varq::base64url_encode(*piece) == text);
        }
    }

    std::string encoded = varq::base64url_encode(text);
    FUZZ_CHECK(encoded.size() == varq::base64_size(size));
    FUZZ_CHECK(varq::base64url_decode(encoded) == text);

#ifdef VARQ_FUZZ_BASE64_VARIANTS
    check_variants_agree(text);
#endif
    return 0;
}
