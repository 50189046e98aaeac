#include "keys.h"

#include "test_util.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

class Keys : public test::temp_dir_test {};

TEST_F(Keys, GeneratedPairHasDatedNamesFormsAndModes) {
    ::umask(022);
    key_file_names names = generate_key_files();
    EXPECT_EQ(names.pri_filename, "private_key_" + today() + ".pem");
    EXPECT_EQ(names.pub_filename, "public_key_" + today() + ".pem");
    EXPECT_EQ(test::file_mode(names.pri_filename), 0600u);
    EXPECT_EQ(test::file_mode(names.pub_filename), 0644u);
    EXPECT_TRUE(read_file(names.pri_filename).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(read_file(names.pub_filename).starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{names.pri_filename, names.pub_filename}));

    pkey_ptr pri = load_private_key_file(names.pri_filename);
    pkey_ptr pub = load_public_key_file(names.pub_filename);
    EXPECT_EQ(EVP_PKEY_get_bits(pri.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pri.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(EVP_PKEY_eq(pri.get(), pub.get()), 1);  // the public file holds the private key's public half
}

TEST_F(Keys, ExistingPairIsKeptUnlessReplaceIsAsked) {
    key_file_names first = generate_key_files();
    ::chmod(first.pri_filename.c_str(), 0644);
    std::string pri_before = read_file(first.pri_filename), pub_before = read_file(first.pub_filename);

    EXPECT_THROW(generate_key_files("."), error);
    EXPECT_EQ(read_file(first.pri_filename), pri_before);
    EXPECT_EQ(read_file(first.pub_filename), pub_before);

    // Only the public file left: still refused, and no new private key appears beside it.
    fs::remove(first.pri_filename);
    EXPECT_THROW(generate_key_files("."), error);
    EXPECT_FALSE(fs::exists(first.pri_filename));
    write_file(first.pri_filename, pri_before);
    ::chmod(first.pri_filename.c_str(), 0644);

    key_file_names second = generate_key_files(".", true);
    EXPECT_NE(read_file(second.pri_filename), pri_before);
    EXPECT_NE(read_file(second.pub_filename), pub_before);
    EXPECT_EQ(test::file_mode(second.pri_filename), 0600u);  // not the old file's 0644
    EXPECT_EQ(test::list_dir(".").size(), 2u);
}

TEST_F(Keys, KeyFilesGoIntoTheChosenFolder) {
    fs::create_directory("keys");
    key_file_names names = generate_key_files("keys");
    EXPECT_EQ(names.pri_filename, "keys/private_key_" + today() + ".pem");
    EXPECT_TRUE(fs::exists(names.pub_filename));
    EXPECT_THROW(generate_key_files("missing"), error);
}

TEST_F(Keys, OtherStandardFormsLoad) {
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    auto write_with = [&](const std::string& name, auto&& writer) {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file(name.c_str(), "w")};
        ASSERT_EQ(writer(bio.get()), 1);
    };
    write_with("pkcs8.pem", [&](BIO* b) { return PEM_write_bio_PrivateKey(b, pri.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    write_with("pkcs1pub.pem", [&](BIO* b) {
        unsigned char* der = nullptr;
        int len = i2d_PublicKey(pri.get(), &der);
        int ok = PEM_write_bio(b, "RSA PUBLIC KEY", "", der, len);
        OPENSSL_free(der);
        return ok > 0 ? 1 : 0;
    });
    EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("pkcs8.pem").get(), pri.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(load_public_key_file("pkcs1pub.pem").get(), pri.get()), 1);
}

TEST_F(Keys, BadKeyFilesGiveAOneLineReason) {
    const auto& k = test::shared_keys();
    pkey_ptr pri = load_private_key_file(k.private_path);
    {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("protected.pem", "w")};
        char pass[] = "secret";
        ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), pri.get(), EVP_aes_128_cbc(),
                                                       reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr), 1);
    }
    {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("pkcs8-protected.pem", "w")};
        ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), pri.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                                const_cast<char*>("secret")), 1);
    }
    {
        pkey_ptr ec{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("ec.pem", "w")};
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        ossl_ptr<BIO, BIO_free_all> pub{BIO_new_file("ec-pub.pem", "w")};
        ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), ec.get()), 1);
    }
    write_file("text.pem", "just some text\n");
    write_file("empty.pem", "");
    std::string pub_pem = read_file(k.public_path);
    write_file("garbled.pem", pub_pem.substr(0, 40) + "AAAA" + pub_pem.substr(44));
    fs::create_directory("dir.pem");

    struct bad_case {
        const char* path;
        bool want_private;
        const char* reason;
    };
    const bad_case cases[] = {
        {"missing.pem", true, "does not exist"},
        {"missing.pem", false, "does not exist"},
        {"", false, "does not exist"},
        {"dir.pem", true, "is a directory"},
        {"text.pem", true, "not a PEM key file"},
        {"empty.pem", false, "not a PEM key file"},
        {"garbled.pem", false, "damaged"},
        {k.public_path.c_str(), true, "holds a public key"},
        {k.private_path.c_str(), false, "holds a private key"},
        {"protected.pem", true, "pass phrase"},
        {"pkcs8-protected.pem", true, "pass phrase"},
        {"ec.pem", true, "not hold an RSA key"},
        {"ec-pub.pem", false, "not hold an RSA key"},
    };
    // A silent, open standard input: a prompt would hang here instead of failing.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int saved_stdin = ::dup(0);
    ::dup2(pipe_fds[0], 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.want_private ? " as private" : " as public"));
        try {
            c.want_private ? load_private_key_file(c.path) : load_public_key_file(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace varq
