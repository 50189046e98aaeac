// Key files that would keep the program busy: key derivations beyond the caps of format.h, protections
// varq does not support, and RSA numbers far larger than a 2048-bit key has. Each is refused at once, with
// its own kind of error (never a wrong passphrase, so that no caller asks again), and nothing is written.
#include <varq/varq.h>

#include "crafted_keys.h"
#include "keys_internal.h"
#include "test_util.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>

namespace varq {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

const std::string fixture_dir = std::string(VARQ_TEST_DATA) + "/keys/";
constexpr std::string_view fixture_passphrase = "fixture passphrase";

class KeyLimits : public test::temp_dir_test {};

// Runs `work`, which must throw `error` of `kind` with `reason` in its text, within a bound that only a hang
// or an unbounded derivation exceeds.
void expect_quick_refusal(const std::function<void()>& work, error_kind kind, const std::string& reason) {
    const auto start = std::chrono::steady_clock::now();
    try {
        work();
        ADD_FAILURE() << "not refused";
    } catch (const error& e) {
        EXPECT_EQ(e.kind, kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(KeyLimits, CostlyOrUnsupportedProtectionIsRefusedBeforeAnythingIsDerived) {
    const test::bn_ptr two_to_64 = [] {
        test::bn_ptr bn{BN_new()};
        BN_set_bit(bn.get(), 64);
        return bn;
    }();
    struct refusal {
        const char* what;
        std::function<void()> make;  // writes key.pem
        key_kdf kdf;
        error_kind kind;
        const char* reason;
    };
    auto pkcs8 = [](test::algor_ptr alg) {
        return [a = std::shared_ptr<X509_ALGOR>(alg.release(), X509_ALGOR_free)] {
            test::write_pkcs8_with("key.pem", a.get());
        };
    };
    const refusal cases[] = {
        {"PKCS #12 PBE with 3DES at 2^31 - 1 iterations",
         pkcs8(test::pbe_algorithm(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, INT_MAX)), key_kdf::pkcs12,
         error_kind::too_costly, "its protection is too costly to open: PKCS #12 PBE with SHA-1 and 3DES"},
        {"scrypt with N = 65536, r = 2, p = 65000", pkcs8(test::scrypt_algorithm(65536, 2, 65000)), key_kdf::scrypt,
         error_kind::too_costly, "protection is too costly to open: PBES2 with scrypt and AES-256-CBC (N = 65536"},
        {"scrypt within the work cap but over the memory cap", pkcs8(test::scrypt_algorithm(1 << 17, 8, 1)),
         key_kdf::scrypt, error_kind::too_costly, "bytes of memory"},
        {"PBKDF2-HMAC-SHA512 one iteration over the cap (its blocks count twice)",
         pkcs8(test::pbkdf2_algorithm(EVP_aes_256_cbc(), NID_hmacWithSHA512,
                                      test::number(max_pbkdf2_work / 2 + 1).get())),
         key_kdf::pbkdf2, error_kind::too_costly, "protection is too costly"},
        {"PBKDF2 with 2^64 iterations",
         pkcs8(test::pbkdf2_algorithm(EVP_aes_256_cbc(), NID_hmacWithSHA256, two_to_64.get())), key_kdf::unsupported,
         error_kind::unsupported_protection,
         "its protection is unsupported: PBES2 with PBKDF2-hmacWithSHA256 and AES-256-CBC with an iteration count"},
        {"PBES1 with MD5 and DES", pkcs8(test::pbe_algorithm(NID_pbeWithMD5AndDES_CBC, 2048)), key_kdf::unsupported,
         error_kind::unsupported_protection, "its protection is unsupported: pbeWithMD5AndDES-CBC"},
        {"PBKDF2 with an MD5 PRF",
         pkcs8(test::pbkdf2_algorithm(EVP_aes_256_cbc(), NID_hmacWithMD5, test::number(2048).get())),
         key_kdf::unsupported, error_kind::unsupported_protection, "unsupported: PBKDF2 with hmacWithMD5"},
        {"PKCS #12 PBE with RC2", pkcs8(test::pbe_algorithm(NID_pbe_WithSHA1And40BitRC2_CBC, 2048)),
         key_kdf::unsupported, error_kind::unsupported_protection, "unsupported"},
        {"legacy PEM encryption with single DES",
         [] {
             write_file(
                 "key.pem",
                 "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0123456789ABCDEF\n\n"
                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                 "-----END RSA PRIVATE KEY-----\n");
         },
         key_kdf::unsupported, error_kind::unsupported_protection,
         "its protection is unsupported: legacy PEM encryption with DES-CBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : test::list_dir(".")) std::filesystem::remove(name);
        c.make();
        ::chmod("key.pem", 0600);
        const std::string before = read_file("key.pem");

        // What a fuzzer checks: the reported cost and the refusal agree with the caps.
        const key_protection p = key_file_protection("key.pem");
        EXPECT_EQ(p.kdf, c.kdf);
        EXPECT_EQ(p.refusal, c.kind) << p.reason;
        if (c.kind == error_kind::too_costly) {
            EXPECT_TRUE(p.work > max_pbkdf2_work || p.work > max_scrypt_work || p.memory > max_scrypt_memory ||
                        (p.kdf == key_kdf::pkcs12 && p.work > max_pkcs12_iterations));
        }

        // Refused before a passphrase is asked for, and again, the same way, if one is given anyway.
        expect_quick_refusal([] { (void)key_file_is_protected("key.pem"); }, c.kind, c.reason);
        expect_quick_refusal([] { load_private_key_file("key.pem"); }, c.kind, c.reason);
        expect_quick_refusal([] { load_private_key_file("key.pem", "a passphrase"); }, c.kind, c.reason);
        expect_quick_refusal([] { load_either_key_file("key.pem", "a passphrase"); }, c.kind, c.reason);
        expect_quick_refusal([] { rewrite_private_key_file("key.pem", "a passphrase", "new"); }, c.kind, c.reason);
        EXPECT_EQ(read_file("key.pem"), before);
        EXPECT_EQ(test::list_dir("."), std::vector<std::string>{"key.pem"});
    }
}

TEST_F(KeyLimits, ProtectionsWithinTheCapsOpenAndReportTheirCost) {
    pkey_ptr key = load_private_key_file(fixture_dir + "pkcs1.pem");
    struct accepted {
        const char* what;
        std::function<void()> make;  // writes key.pem with the fixture passphrase
        key_kdf kdf;
        std::uint64_t work;
    };
    auto protect = [&](test::algor_ptr alg) {
        return [&key, a = std::shared_ptr<X509_ALGOR>(alg.release(), X509_ALGOR_free)] {
            test::write_protected_key("key.pem", key.get(), a.get(), std::string(fixture_passphrase));
        };
    };
    const accepted cases[] = {
        {"varq's own protection",
         [&] {
             test::full_key_protection full;
             write_file("key.pem", private_key_pem(key.get(), fixture_passphrase));
         },
         key_kdf::pbkdf2, key_pbkdf2_iterations},
        {"openssl's default PBES2 (AES-128, HMAC-SHA256, 2048 iterations)",
         [] { write_file("key.pem", read_file(fixture_dir + "pkcs8-aes128.pem")); }, key_kdf::pbkdf2, 2048},
        {"Camellia-256 with HMAC-SHA512 (blocks count twice)",
         [] { write_file("key.pem", read_file(fixture_dir + "pkcs8-camellia.pem")); }, key_kdf::pbkdf2, 2 * 2048},
        {"openssl's scrypt (N = 16384, r = 8, p = 1)", protect(test::scrypt_algorithm(16384, 8, 1)), key_kdf::scrypt,
         16384 * 8},
        {"PKCS #12 PBE with 3DES at 2048 iterations",
         protect(test::pbe_algorithm(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048)), key_kdf::pkcs12, 2048},
        {"legacy PEM encryption with 3DES", [] { write_file("key.pem", read_file(fixture_dir + "pkcs1-des3.pem")); },
         key_kdf::legacy_pem, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const key_protection p = key_file_protection("key.pem");
        EXPECT_EQ(p.kdf, c.kdf);
        EXPECT_EQ(p.work, c.work);
        EXPECT_EQ(p.refusal, error_kind::other) << p.reason;
        EXPECT_TRUE(key_file_is_protected("key.pem"));
        EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("key.pem", fixture_passphrase).get(), key.get()), 1);
        EXPECT_EQ(test::failure_of([] { load_private_key_file("key.pem", "not it"); }),
                  (test::failure{error_kind::wrong_passphrase, "key.pem"}));
    }
    EXPECT_EQ(key_file_protection(fixture_dir + "pkcs1.pem").kdf, key_kdf::none);
    EXPECT_EQ(key_file_protection(fixture_dir + "public.pem").kdf, key_kdf::none);
}

TEST_F(KeyLimits, OversizedRsaNumbersAreRefusedBeforeAnyCheckOfTheKey) {
    // Primality tests on these numbers take minutes: the pairwise check tests p and q, the public check n.
    test::write_giant_key_pair("giant.pem", "giant-pub.pem");
    pkey_ptr giant_key;
    {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("giant.pem", "r")};
        giant_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(giant_key);
    }
    test::write_protected_key(
        "giant-protected.pem", giant_key.get(),
        test::pbkdf2_algorithm(EVP_aes_256_cbc(), NID_hmacWithSHA256, test::number(1000).get()).get(), "pass");

    // A 2048-bit modulus with a giant prime or exponent beside it.
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    test::rsa_numbers big_prime = test::numbers_of(pri.get());
    big_prime[OSSL_PKEY_PARAM_RSA_FACTOR1] = test::mersenne(11213);
    test::write_rsa_key("big-prime.pem", big_prime);
    test::rsa_numbers big_e = test::numbers_of(load_public_key_file(test::shared_keys().public_path).get());
    big_e["e"] = test::mersenne(9941);
    test::write_rsa_key("big-e.pem", big_e);
    const auto before = test::list_dir(".");

    const std::string giant_size = "holds a 21154-bit RSA key; varq needs a 2048-bit RSA key";
    struct refusal {
        const char* what;
        std::function<void()> work;
        error_kind kind;
        std::string reason;
    };
    const refusal cases[] = {
        {"private key", [] { load_private_key_file("giant.pem"); }, error_kind::not_key_file, giant_size},
        {"private key, as either", [] { load_either_key_file("giant.pem"); }, error_kind::not_key_file, giant_size},
        {"protected private key", [] { load_private_key_file("giant-protected.pem", "pass"); },
         error_kind::not_key_file, giant_size},
        {"public key", [] { load_public_key_file("giant-pub.pem"); }, error_kind::not_key_file, giant_size},
        {"public key, as either", [] { load_either_key_file("giant-pub.pem"); }, error_kind::not_key_file, giant_size},
        {"a giant prime beside a 2048-bit modulus", [] { load_private_key_file("big-prime.pem"); }, error_kind::damaged,
         "holds a damaged key"},
        {"a giant public exponent", [] { load_public_key_file("big-e.pem"); }, error_kind::damaged,
         "holds a damaged key"},
        {"a giant key made in memory, to encrypt for", [&] { check_public_key(giant_key.get()); },
         error_kind::not_key_file, "21154-bit modulus"},
        {"a giant key made in memory, to decrypt with",
         [&] { decrypt_file(giant_key.get(), std::string(wrapped_key_size, 'x')); }, error_kind::not_key_file,
         "21154-bit modulus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_quick_refusal(c.work, c.kind, c.reason);
    }
    EXPECT_EQ(test::list_dir("."), before);
}

// The numbers of `from` with `name` replaced by `value`.
test::rsa_numbers changed(const test::rsa_numbers& from, const std::string& name, test::bn_ptr value) {
    test::rsa_numbers out;
    for (const auto& [k, v] : from) out[k].reset(BN_dup(v.get()));
    out[name] = std::move(value);
    return out;
}

test::bn_ptr plus(const test::bn_ptr& a, const BIGNUM* b) {
    test::bn_ptr sum{BN_new()};
    BN_add(sum.get(), a.get(), b);
    return sum;
}

TEST_F(KeyLimits, PrivateKeysWhosePartsDisagreeAreRefusedAsDamaged) {
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    const test::rsa_numbers good = test::numbers_of(pri.get());
    const BIGNUM* p = good.at(OSSL_PKEY_PARAM_RSA_FACTOR1).get();
    const BIGNUM* q = good.at(OSSL_PKEY_PARAM_RSA_FACTOR2).get();
    // A factor that is the product of two primes, with every other number made to agree with it, and a
    // modulus of the right size.
    ossl_ptr<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    test::bn_ptr half1{BN_new()}, half2{BN_new()}, composite{BN_new()}, n{BN_new()};
    while (BN_num_bits(n.get()) != rsa_bits) {
        ASSERT_EQ(BN_generate_prime_ex2(half1.get(), 512, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
        ASSERT_EQ(BN_generate_prime_ex2(half2.get(), 512, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
        ASSERT_EQ(BN_mul(composite.get(), half1.get(), half2.get(), ctx.get()), 1);
        ASSERT_EQ(BN_mul(n.get(), composite.get(), q, ctx.get()), 1);
    }

    struct bad {
        const char* what;
        test::rsa_numbers numbers;
    };
    bad cases[] = {
        {"a modulus that is not p times q", changed(good, "n", plus(good.at("n"), BN_value_one()))},
        {"a public exponent that is not d's inverse", changed(good, "e", test::number(65539))},
        {"an even public exponent", changed(good, "e", test::number(65538))},
        {"a wrong private exponent", changed(good, "d", plus(good.at("d"), BN_value_one()))},
        {"d mod (p - 1) wrong",
         changed(good, OSSL_PKEY_PARAM_RSA_EXPONENT1, plus(good.at(OSSL_PKEY_PARAM_RSA_EXPONENT1), BN_value_one()))},
        {"d mod (q - 1) wrong",
         changed(good, OSSL_PKEY_PARAM_RSA_EXPONENT2, plus(good.at(OSSL_PKEY_PARAM_RSA_EXPONENT2), BN_value_one()))},
        {"q^-1 mod p wrong", changed(good, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                     plus(good.at(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), BN_value_one()))},
        {"q^-1 mod p not reduced",
         changed(good, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, plus(good.at(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), p))},
        {"p and q swapped", changed(changed(good, OSSL_PKEY_PARAM_RSA_FACTOR1, test::bn_ptr{BN_dup(q)}),
                                    OSSL_PKEY_PARAM_RSA_FACTOR2, test::bn_ptr{BN_dup(p)})},
        {"a composite factor", test::numbers_from_primes(composite.get(), q)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_rsa_key("bad.pem", c.numbers);
        EXPECT_EQ(test::failure_of([] { load_private_key_file("bad.pem"); }),
                  (test::failure{error_kind::damaged, "bad.pem"}));
    }

    // The same numbers unchanged load, and so does a key of three primes that openssl made.
    test::write_rsa_key("good.pem", good);
    EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("good.pem").get(), pri.get()), 1);
    pkey_ctx_ptr gen{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* three = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), rsa_bits), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(gen.get(), 3), 1);
    ASSERT_EQ(EVP_PKEY_keygen(gen.get(), &three), 1);
    pkey_ptr three_primes{three};
    {
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file("three.pem", "w")};
        ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), three, nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    EXPECT_EQ(EVP_PKEY_eq(load_private_key_file("three.pem").get(), three), 1);
}

}  // namespace
}  // namespace varq
