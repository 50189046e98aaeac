#include <varq/keys.h>

#include "keys_internal.h"
#include "test_util.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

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

    // Under umask 000 the public key is still for others to read, never to write.
    ::umask(0);
    fs::create_directory("open");
    const key_file_names open = generate_key_files("open");
    ::umask(022);
    EXPECT_EQ(test::file_mode(open.pri_filename), 0600u);
    EXPECT_EQ(test::file_mode(open.pub_filename), 0644u);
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
    write_with("pkcs8.pem",
               [&](BIO* b) { return PEM_write_bio_PrivateKey(b, pri.get(), nullptr, nullptr, 0, nullptr, nullptr); });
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
                                                       reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr),
                  1);
    }
    {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("pkcs8-protected.pem", "w")};
        ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), pri.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                                const_cast<char*>("secret")),
                  1);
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
    // Two keys in one file: which one is meant cannot be told.
    const std::string other_pub = read_file(std::string(VARQ_TEST_DATA) + "/keys/public.pem");
    write_file("two-public.pem", pub_pem + other_pub);
    write_file("two-private.pem",
               read_file(k.private_path) + read_file(std::string(VARQ_TEST_DATA) + "/keys/pkcs1.pem"));
    write_file("private-and-public.pem", read_file(k.private_path) + other_pub);
    {
        // A public key whose DER goes on after its end.
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(pri.get(), &der);
        ASSERT_GT(len, 0);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        bytes += std::string("\x05\x00", 2);
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("trailing.pem", "w")};
        ASSERT_GT(PEM_write_bio(bio.get(), "PUBLIC KEY", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<long>(bytes.size())),
                  0);
    }
    {
        // Legacy PEM encryption whose DEK-Info IV is half as long as AES's.
        std::string text = read_file("protected.pem");
        const std::size_t iv = text.find("AES-128-CBC,") + std::string("AES-128-CBC,").size();
        write_file("short-iv.pem", text.erase(iv + 16, 16));
    }

    struct bad_case {
        const char* path;
        bool want_private;
        error_kind kind;
        const char* says = "";  // part of the message
    };
    const bad_case cases[] = {
        {"missing.pem", true, error_kind::not_found},
        {"missing.pem", false, error_kind::not_found},
        {"", false, error_kind::not_found},
        {"dir.pem", true, error_kind::not_regular},
        {"text.pem", true, error_kind::not_key_file},
        {"empty.pem", false, error_kind::not_key_file},
        {"garbled.pem", false, error_kind::damaged},
        {k.public_path.c_str(), true, error_kind::not_key_file},
        {k.private_path.c_str(), false, error_kind::not_key_file},
        {"protected.pem", true, error_kind::needs_passphrase},
        {"pkcs8-protected.pem", true, error_kind::needs_passphrase},
        {"ec.pem", true, error_kind::not_key_file},
        {"ec-pub.pem", false, error_kind::not_key_file},
        {"two-public.pem", false, error_kind::not_key_file, "holds more than one key"},
        {"two-private.pem", true, error_kind::not_key_file, "holds more than one key"},
        {"private-and-public.pem", true, error_kind::not_key_file, "holds more than one key"},
        {"trailing.pem", false, error_kind::damaged, "damaged"},
        {"short-iv.pem", true, error_kind::damaged, "damaged"},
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
            EXPECT_EQ(e.kind, c.kind) << what;
            EXPECT_EQ(e.path, c.path) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// One RSA key in every form, made with the openssl command line (tests/data/keys/make.sh).
const std::string fixture_dir = std::string(VARQ_TEST_DATA) + "/keys/";
constexpr std::string_view fixture_passphrase = "fixture passphrase";
const char* const protected_fixtures[] = {"pkcs8-aes128.pem", "pkcs8-camellia.pem", "pkcs1-aes256.pem",
                                          "pkcs1-des3.pem"};

// sha256sum's digits for the fixture key's DER public key, grouped as varq shows them.
std::string fixture_fingerprint() {
    std::string hex = read_file(fixture_dir + "fingerprint.txt").substr(0, 64);
    std::string grouped;
    for (std::size_t i = 0; i < hex.size(); i += 4) grouped += (i ? " " : "") + hex.substr(i, 4);
    return grouped;
}

TEST_F(Keys, FingerprintIsTheSameForEveryFormOfOneKey) {
    const std::string expected = fixture_fingerprint();
    ASSERT_EQ(expected.size(), 79u);
    for (const char* name : {"pkcs1.pem", "pkcs8.pem", "public.pem", "pkcs8-aes128.pem", "pkcs8-camellia.pem",
                             "pkcs1-aes256.pem", "pkcs1-des3.pem"}) {
        SCOPED_TRACE(name);
        pkey_ptr key = load_either_key_file(fixture_dir + name, fixture_passphrase);
        EXPECT_EQ(key_fingerprint(key.get()), expected);
    }
    // A generated pair: private and public files agree, in the documented shape.
    key_file_names names = generate_key_files();
    const std::string pri = key_fingerprint(load_private_key_file(names.pri_filename).get());
    EXPECT_EQ(pri, key_fingerprint(load_public_key_file(names.pub_filename).get()));
    EXPECT_TRUE(std::regex_match(pri, std::regex("[0-9a-f]{4}( [0-9a-f]{4}){15}"))) << pri;
    EXPECT_NE(pri, expected);
}

// The parameters of an encrypted PKCS #8 file, read back from its DER.
struct pbes2_params {
    int kdf = 0, prf = 0, cipher = 0;
    long iterations = 0;
    int salt_size = 0;
};
pbes2_params read_pbes2(const std::string& path) {
    pbes2_params out;
    ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file(path.c_str(), "r")};
    ossl_ptr<X509_SIG, X509_SIG_free> sig{PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr)};
    if (!sig) return out;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return out;
    ossl_ptr<PBE2PARAM, PBE2PARAM_free> pbe2{
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))};
    out.kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    out.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
    ossl_ptr<PBKDF2PARAM, PBKDF2PARAM_free> kdf{
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter))};
    out.iterations = ASN1_INTEGER_get(kdf->iter);
    out.salt_size = kdf->salt->type == V_ASN1_OCTET_STRING ? ASN1_STRING_length(kdf->salt->value.octet_string) : 0;
    out.prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    return out;
}

TEST_F(Keys, ProtectedFormsRoundTrip) {
    pkey_ptr original = load_private_key_file(fixture_dir + "pkcs1.pem");
    EXPECT_FALSE(key_file_is_protected(fixture_dir + "pkcs1.pem"));
    EXPECT_FALSE(key_file_is_protected(fixture_dir + "pkcs8.pem"));
    EXPECT_FALSE(key_file_is_protected(fixture_dir + "public.pem"));
    for (const char* name : protected_fixtures) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(key_file_is_protected(fixture_dir + name));
        write_file("key.pem", read_file(fixture_dir + name));
        ::chmod("key.pem", 0644);
        EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("key.pem", fixture_passphrase).get(), original.get()), 1);

        // Re-protected in varq's own form: PBES2, PBKDF2-HMAC-SHA256, AES-256-CBC, owner-only; with the full
        // iteration count once.
        std::optional<test::full_key_protection> full;
        if (name == protected_fixtures[0]) full.emplace();
        rewrite_private_key_file("key.pem", fixture_passphrase, "new passphrase");
        full.reset();
        const std::string first = read_file("key.pem");
        EXPECT_TRUE(first.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
        EXPECT_EQ(test::file_mode("key.pem"), 0600u);
        const pbes2_params p = read_pbes2("key.pem");
        EXPECT_EQ(p.kdf, NID_id_pbkdf2);
        EXPECT_EQ(p.prf, NID_hmacWithSHA256);
        EXPECT_EQ(p.cipher, NID_aes_256_cbc);
        EXPECT_GE(p.iterations, name == protected_fixtures[0] ? 600000 : 1);
        EXPECT_EQ(p.salt_size, 16);
        EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("key.pem", "new passphrase").get(), original.get()), 1);

        // The same passphrase again still gives a fresh salt and IV.
        rewrite_private_key_file("key.pem", "new passphrase", "new passphrase");
        EXPECT_NE(read_file("key.pem"), first);

        // Removing the protection gives back the unprotected PKCS #1 form key generation writes.
        rewrite_private_key_file("key.pem", "new passphrase", "");
        EXPECT_EQ(read_file("key.pem"), read_file(fixture_dir + "pkcs1.pem"));
        EXPECT_EQ(test::file_mode("key.pem"), 0600u);
        EXPECT_EQ(test::list_dir("."), std::vector<std::string>{"key.pem"});
    }
    // A protected pair straight from generation.
    key_file_names names = generate_key_files("", false, "pair passphrase");
    EXPECT_TRUE(key_file_is_protected(names.pri_filename));
    EXPECT_EQ(test::file_mode(names.pri_filename), 0600u);
    EXPECT_EQ(key_fingerprint(load_private_key_file(names.pri_filename, "pair passphrase").get()),
              key_fingerprint(load_public_key_file(names.pub_filename).get()));
}

// A key file is rewritten only while its name still holds the file that was opened: whatever was put there
// meanwhile (a link to a file the caller may write, another file) stays as it is, and so does the file the
// key was read from.
TEST_F(Keys, RewriteRefusesAKeyFileSwappedSinceItWasOpened) {
    const std::string key = read_file(fixture_dir + "pkcs1.pem");
    struct swap_case {
        const char* name;
        std::function<void()> swap;
    };
    const std::vector<swap_case> cases = {
        {"a link to another file", [] { fs::create_symlink("victim", "key.pem"); }},
        {"another file", [] { write_file("key.pem", "someone else's\n"); }},
        {"nothing", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("key.pem", key);
        write_file("victim", "a file the caller may write\n");
        held_key_file held = hold_key_file("key.pem");
        pkey_ptr pri = load_private_key_file(held);
        fs::rename("key.pem", "loaded.pem");
        c.swap();
        const std::vector<std::string> before = test::list_dir(".");
        const std::string there = fs::is_regular_file(fs::symlink_status("key.pem")) ? read_file("key.pem") : "";
        EXPECT_EQ(test::failure_of([&] { rewrite_private_key_file(held, pri.get(), "new passphrase"); }),
                  (test::failure{error_kind::cannot_write, "key.pem"}));
        EXPECT_EQ(test::list_dir("."), before);
        EXPECT_EQ(read_file("victim"), "a file the caller may write\n");
        EXPECT_EQ(read_file("loaded.pem"), key);
        if (!there.empty()) {
            EXPECT_EQ(read_file("key.pem"), there);
        }
        for (const char* name : {"key.pem", "loaded.pem", "victim"}) fs::remove(name);
    }
}

TEST_F(Keys, ProtectedKeyFailuresWriteNothing) {
    struct failure {
        const char* name;
        std::optional<std::string_view> passphrase;  // none: loaded without one
        error_kind kind;
    };
    std::vector<failure> cases;
    for (const char* name : protected_fixtures) {
        cases.push_back({name, std::nullopt, error_kind::needs_passphrase});
        cases.push_back({name, "fixture passphrasE", error_kind::wrong_passphrase});
        cases.push_back({name, "", error_kind::wrong_passphrase});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::string(c.passphrase.value_or("no passphrase")));
        const std::string before = read_file(fixture_dir + c.name);
        write_file("key.pem", before);
        try {
            if (c.passphrase)
                rewrite_private_key_file("key.pem", *c.passphrase, "new passphrase");
            else
                load_private_key_file("key.pem");
            ADD_FAILURE() << "opened";
        } catch (const error& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
            EXPECT_EQ(e.path, "key.pem") << e.what();
        }
        EXPECT_EQ(read_file("key.pem"), before);
        EXPECT_EQ(test::list_dir("."), std::vector<std::string>{"key.pem"});
    }
}

}  // namespace
}  // namespace varq
