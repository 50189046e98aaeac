// Token key handles: what a handle file may name, and how it is written.
#include <varq/format.h>
#include <varq/token_handle.h>

#include "test_util.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace varq {
namespace {

using test::failure_of;

std::string handle(const std::string& uri) {
    return std::string(token_handle_begin) + "\n" + uri + "\n" + std::string(token_handle_end) + "\n";
}

TEST(TokenHandle, ReadsTheUriOfAKeyOnAToken) {
    for (const std::string uri : {"pkcs11:token=Test%20Token;object=varq;type=private", "pkcs11:id=%01%02",
                                  "pkcs11:manufacturer=SoftHSM%20project;serial=1a2b;object=k",
                                  "pkcs11:model=PKCS%2315%20emulated;token=PIV;id=%03?"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(token_uri_from_handle(handle(uri), "k.pem"), uri);
        std::string without_last_newline = handle(uri);
        without_last_newline.pop_back();
        EXPECT_EQ(token_uri_from_handle(without_last_newline, "k.pem"), uri);
        EXPECT_TRUE(looks_like_token_handle(handle(uri)));
    }
    EXPECT_FALSE(looks_like_token_handle("-----BEGIN PRIVATE KEY-----\n"));
}

// The refusal of a handle file's bytes: its kind and path, checked, and its sentence.
std::string refusal_of(const std::string& file) {
    try {
        token_uri_from_handle(file, "k.pem");
    } catch (const error& e) {
        EXPECT_EQ(e.kind, error_kind::not_key_file);
        EXPECT_EQ(e.path, "k.pem");
        return e.what();
    }
    ADD_FAILURE() << "accepted";
    return {};
}

TEST(TokenHandle, RefusesWhatAHandleMayNotName) {
    const std::string not_handle = "'k.pem' is not a token key handle";
    struct refusal {
        const char* what;
        std::string file;
        std::string why;  // a part of the sentence
    } cases[] = {
        // A file from someone else must never choose code to load, nor carry a PIN.
        {"a module path", handle("pkcs11:object=k?module-path=/tmp/evil.so"), "names module-path="},
        {"a module path in upper case", handle("pkcs11:object=k?MODULE-PATH=/tmp/evil.so"), "names module-path="},
        {"a module path in the path part", handle("pkcs11:object=k;module-path=/tmp/evil.so"), "names module-path="},
        {"a module name", handle("pkcs11:object=k?module-name=softhsm2"), "names module-name="},
        {"a PIN", handle("pkcs11:object=k?pin-value=1234"), "names pin-value="},
        {"a PIN source", handle("pkcs11:object=k?pin-source=file:/etc/pin"), "names pin-source="},
        {"an unknown attribute", handle("pkcs11:object=k;frobnicate=1"), "has an attribute a key handle may not"},
        // It must name one key.
        {"no object", handle("pkcs11:token=Test"), "names no key: it needs object= or id="},
        {"nothing at all", handle("pkcs11:"), "names no key"},
        {"a public key", handle("pkcs11:object=k;type=public"), "names no private key"},
        {"a certificate", handle("pkcs11:object=k;type=cert"), "names no private key"},
        // And be a handle at all.
        {"a bad percent-encoding", handle("pkcs11:object=%zz"), "cannot be read"},
        {"another scheme", handle("file:///etc/passwd"), "does not start with pkcs11:"},
        {"a NUL byte", handle(std::string("pkcs11:object=k\0x", 17)), "holds a NUL byte"},
        {"no end line", std::string(token_handle_begin) + "\npkcs11:object=k\n", not_handle},
        {"a line too many", handle("pkcs11:object=k") + "\n", not_handle},
        {"Windows line endings",
         std::string(token_handle_begin) + "\r\npkcs11:object=k\r\n" + std::string(token_handle_end) + "\r\n",
         not_handle},
        {"an empty file", "", not_handle},
        {"a PEM private key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", not_handle},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.what);
        EXPECT_THAT(refusal_of(r.file), ::testing::HasSubstr(r.why));
    }
}

TEST(TokenHandle, SaysWhyAModuleIsRefused) {
    try {
        token_uri_from_handle(handle("pkcs11:object=k?module-path=/tmp/evil.so"), "k.pem");
        FAIL() << "accepted";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(),
                     "the pkcs11: URI in 'k.pem' names module-path=, which a key handle may not: varq loads only "
                     "the PKCS#11 modules registered with the system and asks for the PIN itself");
    }
}

TEST(TokenHandle, BoundsItsSize) {
    std::string big = handle("pkcs11:object=" + std::string(max_token_handle_size, 'k'));
    EXPECT_EQ(failure_of([&] { token_uri_from_handle(big, "k.pem"); }),
              (test::failure{error_kind::too_costly, "k.pem"}));
    EXPECT_EQ(failure_of([&] { token_handle_text("pkcs11:object=" + std::string(max_token_handle_size, 'k')); }),
              (test::failure{error_kind::not_key_file, ""}));
}

class TokenHandleFile : public test::temp_dir_test {};

TEST_F(TokenHandleFile, IsWrittenOwnerOnlyAndReadsBack) {
    const std::string uri = "pkcs11:token=Test;object=varq;type=private";
    write_token_handle("h.pem", uri);
    struct stat st {};
    ASSERT_EQ(::stat("h.pem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_file("h.pem"), handle(uri));
    EXPECT_EQ(token_uri_from_handle(test::read_file("h.pem"), "h.pem"), uri);

    // An existing file stays unless replacing was asked for.
    EXPECT_EQ(failure_of([&] { write_token_handle("h.pem", "pkcs11:object=other"); }),
              (test::failure{error_kind::exists, "h.pem"}));
    write_token_handle("h.pem", "pkcs11:object=other", true);
    EXPECT_EQ(token_uri_from_handle(test::read_file("h.pem"), "h.pem"), "pkcs11:object=other");
}

TEST_F(TokenHandleFile, ARefusedUriWritesNothing) {
    EXPECT_EQ(failure_of([&] { write_token_handle("h.pem", "pkcs11:object=k?module-path=/tmp/evil.so"); }),
              (test::failure{error_kind::not_key_file, "h.pem"}));
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

}  // namespace
}  // namespace varq
