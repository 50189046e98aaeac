#include "base64url.h"

#include "test_util.h"

#include <openssl/evp.h>

namespace varq {
namespace {

TEST(Base64url, Rfc4648VectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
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

}  // namespace
}  // namespace varq
