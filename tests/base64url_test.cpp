#include "base64url.h"

#include "base64url_impl.h"
#include "test_util.h"

#include <openssl/evp.h>

namespace varq {
namespace {

TEST(Base64url, Rfc4648VectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [plain, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64url_encode(plain), text);
        EXPECT_EQ(base64url_decode(text), plain);
    }
}

TEST(Base64url, AgreesWithOpenSslOnEveryLengthAndByte) {
    // OpenSSL's encoder uses the standard alphabet; mapped to the URL alphabet it must match ours.
    for (std::size_t n = 0; n < 300; ++n) {
        std::string bytes = test::pattern_bytes(n, static_cast<unsigned>(n) + 7);
        std::string expected(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        expected.resize(static_cast<std::size_t>(len));
        for (auto& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
        ASSERT_EQ(base64url_encode(bytes), expected) << n;
        ASSERT_EQ(base64url_decode(expected), bytes) << n;
    }
}

TEST(Base64url, RejectsAnythingNotCanonical) {
    const char* bad[] = {
        "Zg",        // not a multiple of four
        "Zg=",       // not a multiple of four
        "Zm9v+A==",  // standard alphabet
        "Zm9v/A==",  // standard alphabet
        "Zm=v",      // padding in the middle
        "Zg==Zm9v",  // padding before the end
        "Z===",      // too much padding
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm9v\n",    // a line break
        " Zm9v",     // white space
        "Zm9\x80",   // not ASCII
    };
    for (const char* text : bad) EXPECT_FALSE(base64url_decode(text)) << text;
}

TEST(Base64url, PiecewiseDecodingRefusesPaddingBeforeTheLastPiece) {
    std::uint8_t out[8];
    EXPECT_EQ(base64url_decode("Zm9vYmFy", 8, out, false), 6u);
    EXPECT_FALSE(base64url_decode("Zm9vYg==", 8, out, false));
    EXPECT_EQ(base64url_decode("Zm9vYg==", 8, out, true), 4u);
}

// Each vector variant that this processor runs must agree with the scalar code byte for byte, on lengths
// that end inside, at and beyond every vector step.
TEST(Base64urlVariants, EncodeAndDecodeAgreeWithScalarOnEveryLength) {
    for (base64_isa isa : base64_variants()) {
        if (!base64_supported(isa)) continue;
        SCOPED_TRACE(base64_name(isa));
        for (std::size_t n = 0; n < 600; n += n < 200 ? 1 : 7) {
            std::string bytes = test::pattern_bytes(n, static_cast<unsigned>(n) * 3 + 1);
            auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
            std::string expected(base64_size(n), '\0'), got(base64_size(n), '\0');
            base64url_encode_with(base64_isa::scalar, in, n, expected.data());
            base64url_encode_with(isa, in, n, got.data());
            ASSERT_EQ(got, expected) << n;
            for (bool final : {true, false}) {
                if (!final && n % 3 != 0) continue;  // only whole groups before the last piece
                std::string back(n + 3, '\0');
                auto len = base64url_decode_with(isa, got.data(), got.size(),
                                                 reinterpret_cast<std::uint8_t*>(back.data()), final);
                ASSERT_TRUE(len) << n;
                back.resize(*len);
                ASSERT_EQ(back, bytes) << n;
            }
        }
    }
}

TEST(Base64urlVariants, ABadCharacterAnywhereInALongTextIsRejected) {
    // Neighbours of each range of the alphabet, padding, controls, and alphabet characters with the top bit set.
    const unsigned char bad[] = {'+', '/', '=', '\n', ' ',  '\0', '.',  ',',  '@',  '[',  '`', '{',
                                 '/', ':', '^', 0x7f, 0x80, 0xff, 0xad, 0xdf, 0xc1, 0xe1, 0xb0};
    const std::string good = base64url_encode(test::pattern_bytes(3 * 100, 9));  // 400 characters
    std::string out(good.size(), '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    for (base64_isa isa : base64_variants()) {
        if (!base64_supported(isa)) continue;
        SCOPED_TRACE(base64_name(isa));
        ASSERT_TRUE(base64url_decode_with(isa, good.data(), good.size(), o));
        for (std::size_t pos = 0; pos < good.size(); ++pos)
            for (unsigned char c : bad) {
                std::string text = good;
                text[pos] = static_cast<char>(c);
                ASSERT_FALSE(base64url_decode_with(isa, text.data(), text.size(), o, true)) << pos << " " << int(c);
                ASSERT_FALSE(base64url_decode_with(isa, text.data(), text.size(), o, false)) << pos << " " << int(c);
            }
    }
}

TEST(Base64urlVariants, TheProcessorsBestVariantIsTheOneInUse) {
    // Guards the dispatch: on a machine with vector units the public functions must not fall back to scalar.
    base64_isa best = base64_best();
    EXPECT_TRUE(base64_supported(best));
    if (base64_supported(base64_isa::avx512)) {
        EXPECT_EQ(best, base64_isa::avx512);
    } else if (base64_supported(base64_isa::avx2)) {
        EXPECT_EQ(best, base64_isa::avx2);
    }
}

}  // namespace
}  // namespace varq
