// Unwrapping a file's key on a PKCS#11 token: SoftHSM2, with a token made for each test in its folder.
#include <varq/format.h>
#include "oaep_internal.h"
#include "token_internal.h"

#include "spawn.h"
#include "test_util.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varq {
namespace {

const std::string softhsm_module = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
const std::string uri = "pkcs11:token=varq%20test;object=varq;type=private";

// A SoftHSM2 token "varq test" (user PIN 1234) holding an RSA-2048 pair "varq", made by pkcs11-tool. The
// module reads SOFTHSM2_CONF, set for this test process only while the test runs.
class Token : public test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        if (::access(softhsm_module.c_str(), R_OK) != 0 || ::access("/usr/bin/pkcs11-tool", X_OK) != 0)
            GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
        std::filesystem::create_directory(dir + "/tokens");
        std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\n"
                                              << "objectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        ASSERT_EQ(run({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "varq test", "--pin", "1234",
                       "--so-pin", "5678"}),
                  0);
        ASSERT_EQ(run({"/usr/bin/pkcs11-tool", "--module", softhsm_module, "--token-label", "varq test", "--login",
                       "--pin", "1234", "--keypairgen", "--key-type", "rsa:2048", "--label", "varq", "--id", "01"}),
                  0);
        ASSERT_EQ(run({"/usr/bin/pkcs11-tool", "--module", softhsm_module, "--token-label", "varq test",
                       "--read-object", "--type", "pubkey", "--label", "varq", "-o", dir + "/pub.der"}),
                  0);
        std::string der = test::read_file(dir + "/pub.der");
        auto* p = reinterpret_cast<const unsigned char*>(der.data());
        public_key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(public_key);
    }
    void TearDown() override {
        ::unsetenv("SOFTHSM2_CONF");
        temp_dir_test::TearDown();
    }

    int run(const std::vector<std::string>& args) {
        test::child_options options;
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        options.stdout_fd = null;
        options.stderr_fd = null;
        pid_t pid = test::spawn_program(args[0], args, options);
        ::close(null);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // `key` wrapped with RSA-OAEP-SHA256 for the token's public key, as varq encrypts.
    std::string wrap(const std::string& key) {
        pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr)};
        EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) > 0);
        std::string out(wrapped_key_size, '\0');
        std::size_t len = out.size();
        EXPECT_GT(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                   reinterpret_cast<const unsigned char*>(key.data()), key.size()),
                  0);
        return out;
    }

    pkey_ptr public_key;
};

TEST_F(Token, UnwrapsAFilesKeyOnTheToken) {
    for (int i = 0; i < 3; ++i) {
        std::string key(sem_key_text_size, '\0');
        ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())), 1);
        secret_string got = token_unwrap(uri, "1234", wrap(key), "f.varq");
        EXPECT_EQ(std::string(got.begin(), got.end()), key);
    }
    // By id alone, on whichever token holds it.
    secret_string got = token_unwrap("pkcs11:id=%01", "1234", wrap("k"), "f.varq");
    EXPECT_EQ(std::string(got.begin(), got.end()), "k");
}

TEST_F(Token, Refusals) {
    for (const auto& [type, label] : {std::pair{"EC:prime256v1", "ec"}, {"rsa:1024", "small"}, {"rsa:3072", "big"}})
        ASSERT_EQ(run({"/usr/bin/pkcs11-tool", "--module", softhsm_module, "--token-label", "varq test", "--login",
                       "--pin", "1234", "--keypairgen", "--key-type", type, "--label", label}),
                  0);
    const std::string good = wrap("k");
    std::string damaged = good;
    damaged[100] ^= 1;
    struct refusal {
        const char* what;
        std::string uri, pin, wrapped;
        test::failure expected;
    } cases[] = {
        {"a damaged wrapped key", uri, "1234", damaged, {error_kind::key_mismatch, "f.varq"}},
        {"a wrapped key of another size", uri, "1234", good.substr(1), {error_kind::key_mismatch, "f.varq"}},
        {"a wrong PIN", uri, "0000", good, {error_kind::wrong_passphrase, ""}},
        {"an absent token", "pkcs11:token=elsewhere;object=varq", "1234", good, {error_kind::not_found, ""}},
        {"no such key on the token",
         "pkcs11:token=varq%20test;object=other",
         "1234",
         good,
         {error_kind::not_found, ""}},
        {"an EC key", "pkcs11:token=varq%20test;object=ec", "1234", good, {error_kind::not_key_file, ""}},
        {"an RSA-1024 key", "pkcs11:token=varq%20test;object=small", "1234", good, {error_kind::weak_key, ""}},
        {"an RSA-3072 key", "pkcs11:token=varq%20test;object=big", "1234", good, {error_kind::not_key_file, ""}},
        {"a module path", uri + "?module-path=" + softhsm_module, "1234", good, {error_kind::not_key_file, ""}},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(test::failure_of([&] { token_unwrap(r.uri, r.pin, r.wrapped, "f.varq"); }), r.expected);
    }
}

}  // namespace
}  // namespace varq
