// Every failure carries its own kind and the file it is about from where it is thrown: none is of kind
// other, and none gets its file named afterwards by a caller.
#include <varq/envelope.h>
#include <varq/fernet.h>
#include <varq/passphrase_file.h>
#include "envelope_internal.h"
#include "token_engine.h"

#include "ossl_internal.h"
#include "test_util.h"

#include <string>

namespace varq {
namespace {

using test::failure;
using test::failure_of;

class ErrorKinds : public test::temp_dir_test {
protected:
    const hooks quiet{[](std::string_view) {}, {}, {}};

    // An encrypted copy of a small file, with one character of its token changed when `damage` is set.
    std::string encrypted_file(bool damage) {
        test::write_file("notes.txt", "some notes");
        const pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
        const std::string path = encrypt_to_file(check_public_key(pub.get()), "notes.txt", quiet);
        std::string bytes = test::read_file(path);
        if (damage) bytes[bytes.size() - 10] = bytes[bytes.size() - 10] == 'A' ? 'B' : 'A';
        test::write_file(path, bytes);
        return path;
    }
};

TEST_F(ErrorKinds, EachFailureHasItsKindAndFileWhereItIsThrown) {
    const std::string nul_path("a\0b", 3);
    const std::string sound = encrypted_file(false);
    const pkey_ptr wrong_key = load_private_key_file(test::other_keys().private_path);
    test::write_file("token.varq", "gAAAAAB");
    struct row {
        const char* name;
        std::function<void()> work;
        failure expected;
    };
    const row rows[] = {
        {"a path that holds a NUL byte", [&] { check_path(nul_path); }, {error_kind::bad_name, nul_path}},
        {"a passphrase file that holds a NUL byte",
         [] { (void)passphrase_from_file_bytes(std::string("pass\0word", 9), "pass.txt"); },
         {error_kind::unusable_passphrase, "pass.txt"}},
        {"a failure inside OpenSSL", [] { throw_openssl("HMAC failed"); }, {error_kind::crypto_library, ""}},
        {"a stop by a signal", [] { throw_interrupted(); }, {error_kind::interrupted, ""}},
        {"a symmetric key that is none, in memory",
         [] { (void)fernet_decrypt("no key", "gAAAAAB"); },
         {error_kind::damaged, ""}},
        {"a symmetric key that is none, for a file",
         [] {
             input_file in = open_input("token.varq");
             Sem_decrypt_file("no key", in, "token.varq", {});
         },
         {error_kind::damaged, "token.varq"}},
        {"a damaged token names its file",
         [&] {
             decrypt_to_clear(load_private_key_file(test::shared_keys().private_path).get(), encrypted_file(true),
                              quiet);
         },
         {error_kind::damaged, "notes.txt.varq"}},
        {"a private key that does not match names the file",
         [&] { decrypt_to_clear(wrong_key.get(), sound, quiet); },
         {error_kind::key_mismatch, sound}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(failure_of(r.work), r.expected);
    }
}

// A stop by a signal is a cancel as the front ends catch it, with a kind of its own.
TEST(ErrorKindsOfStops, AnInterruptIsACancelOfKindInterrupted) {
    try {
        throw_interrupted();
    } catch (const work_stopped& stop) {
        EXPECT_EQ(stop.kind, error_kind::interrupted);
        EXPECT_STREQ(stop.what(), "interrupted");
        return;
    }
    ADD_FAILURE() << "no cancel thrown";
}

}  // namespace
}  // namespace varq
