// Keys and files that varq-cli must refuse at once, as a whole command: giant RSA keys, key files whose
// protection is too costly or unsupported, a weak public key given for many files, and files that are no
// encrypted files at all. Each run ends within seconds, says why in one line and writes nothing.
#include "cli_harness.h"
#include "crafted_keys.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <climits>
#include <functional>
#include <regex>

namespace varq::cli_test {
namespace {

using namespace std::chrono_literals;

struct refusal {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // regular expression for all of standard error
    std::optional<std::string> stdin_data = {};
};

class KeyLimitsCli : public test::temp_dir_test {
protected:
    // Runs each case in this folder, whose files must all stay as they were.
    void check(const std::vector<refusal>& cases) {
        const std::vector<std::string> before = list_tree(".");
        std::map<std::string, std::string> contents;
        for (const auto& name : before) contents[name] = read_file(name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            run_options options;
            options.stdin_data = c.stdin_data;
            options.stdout_file = "/dev/null";
            const auto start = std::chrono::steady_clock::now();
            const run_result r = run_cli(c.args, fs::current_path(), options);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            EXPECT_EQ(r.term_signal, 0);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
            EXPECT_EQ(list_tree("."), before);
            for (const auto& [name, content] : contents) EXPECT_EQ(read_file(name), content) << name;
        }
    }
};

TEST_F(KeyLimitsCli, keys_that_would_keep_it_busy_are_refused_at_once) {
    // An RSA key whose primes are 2^11213 - 1 and 2^9941 - 1: testing them took 79 s.
    test::write_giant_key_pair("giant.pem", "giant-pub.pem");
    // Protected keys that would derive for tens of minutes, or with a scheme no passphrase opens.
    test::write_pkcs8_with("pkcs12.pem", test::pbe_algorithm(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, INT_MAX).get());
    test::write_pkcs8_with("scrypt.pem", test::scrypt_algorithm(65536, 2, 65000).get());
    test::write_pkcs8_with("pbes1.pem", test::pbe_algorithm(NID_pbeWithMD5AndDES_CBC, 2048).get());
    write_file("pass.txt", "a passphrase\n");
    write_file("new.txt", "a new passphrase\n");
    write_file("a.txt", "hello\n");
    write_file("m.varq", std::string(400, 'A'));

    const std::string giant_size = "holds a 21154-bit RSA key; varq needs a 2048-bit RSA key\n";
    const std::string too_costly = ": its protection is too costly to open: [^\n]+\n";
    check({
        {"fingerprint of the giant private key", {"fingerprint", "giant.pem"}, "varq-cli: giant\\.pem: " + giant_size},
        {"fingerprint of the giant public key",
         {"fingerprint", "giant-pub.pem"},
         "varq-cli: giant-pub\\.pem: " + giant_size},
        {"decrypt with the giant key",
         {"decrypt", "-k", "giant.pem", "m.varq"},
         "varq-cli: giant\\.pem: " + giant_size},
        {"encrypt for the giant key",
         {"encrypt", "-k", "giant-pub.pem", "a.txt"},
         "varq-cli: giant-pub\\.pem: " + giant_size},
        // No passphrase is asked for (there is no terminal, which would fail differently) or read.
        {"decrypt with PKCS #12 PBE at 2^31 - 1 iterations",
         {"decrypt", "-k", "pkcs12.pem", "m.varq"},
         "varq-cli: pkcs12\\.pem" + too_costly},
        {"decrypt with scrypt at p = 65000",
         {"decrypt", "-k", "scrypt.pem", "--passphrase-file", "pass.txt", "m.varq"},
         "varq-cli: scrypt\\.pem" + too_costly},
        {"fingerprint of a PBES1 key",
         {"fingerprint", "--passphrase-file", "pass.txt", "pbes1.pem"},
         "varq-cli: pbes1\\.pem: its protection is unsupported: pbeWithMD5AndDES-CBC\n"},
        {"passwd on a too costly key",
         {"passwd", "--passphrase-file", "pass.txt", "--new-passphrase-file", "new.txt", "scrypt.pem"},
         "varq-cli: scrypt\\.pem" + too_costly},
    });
}

TEST_F(KeyLimitsCli, a_weak_public_key_fails_the_command_once_before_any_file) {
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    test::rsa_numbers weak = test::numbers_of(pub.get());
    weak["e"] = test::number(1);
    test::write_rsa_key("weak.pem", weak);
    write_file("e1", "first\n");
    // A second FILE that does not exist: it is never looked at, so it is not reported.
    check({
        {"encrypt two files for a key with e = 1",
         {"encrypt", "-k", "weak.pem", "e1", "e2"},
         "varq-cli: weak\\.pem: the public key is weak: its exponent e = 1 must be odd and at least 3\n"},
        {"encrypt one to -o", {"encrypt", "-k", "weak.pem", "-o", "out", "e1"}, "varq-cli: weak\\.pem: [^\n]+\n"},
    });
}

TEST_F(KeyLimitsCli, a_file_of_another_kind_is_not_called_a_key_mismatch) {
    std::string png = "\x89PNG\r\n\x1a\n" + test::pattern_bytes(1000);
    write_file("photo.png", png);
    write_file("note.txt", "hello\n");
    const std::string key = test::shared_keys().private_path;
    check({
        {"a PNG image", {"decrypt", "-k", key, "photo.png"}, "varq-cli: photo\\.png: is not an encrypted varq file\n"},
        {"a PNG image to -o",
         {"decrypt", "-k", key, "-o", "out", "photo.png"},
         "varq-cli: photo\\.png: is not an encrypted varq file\n"},
        {"a PNG image through a pipe",
         {"decrypt", "-k", key, "-"},
         "varq-cli: standard input: is not an encrypted varq file\n",
         png},
        {"a short text",
         {"decrypt", "-k", key, "note.txt"},
         "varq-cli: note\\.txt: is not an encrypted varq file: it is too short \\(6 bytes\\)\n"},
    });
}

}  // namespace
}  // namespace varq::cli_test
