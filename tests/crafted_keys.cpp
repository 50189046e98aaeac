/*
 * Builds RSA keys and PKCS #8 protection settings from raw numbers and writes them as PEM files.
 * RSA numbers travel in a map keyed by OpenSSL parameter name, which a test can fill from a key or
 * from two primes, alter, and hand to the writer. Protection settings travel as an algorithm
 * identifier, which is then written beside random bytes or used to encrypt a real key. The helpers
 * check themselves with GoogleTest macros, so a failed ASSERT ends the helper early and the
 * calling test goes on unless it checks for that.
 */
#include "crafted_keys.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

namespace varq::test {

namespace {

using bn_ctx_ptr = ossl_ptr<BN_CTX, BN_CTX_free>;
using bio_ptr = ossl_ptr<BIO, BIO_free_all>;

// The numbers of a two-prime RSA key, used as the keys of rsa_numbers. The first three macros
// stand for "n", "e" and "d", which the code below also writes as plain strings.
const char* const rsa_names[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// Not const because PKCS5_pbe2_set_iv takes a pointer to non-const bytes.
unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Rewrites the parameters of `alg` (a SEQUENCE of type T) through `change`.
template <typename T, typename F>
void change_parameters(const ASN1_ITEM* item, ASN1_TYPE** where, F&& change) {
    // The parameters are stored as encoded DER, so they are decoded into a separate T, changed
    // there and encoded back into `where`. Changing params alone would not reach the algorithm.
    T* params = static_cast<T*>(ASN1_TYPE_unpack_sequence(item, *where));
    ASSERT_NE(params, nullptr);
    change(params);
    ASSERT_NE(ASN1_TYPE_pack_sequence(item, params, where), nullptr);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(params), item);
}

}  // namespace

// Setting bit k of zero gives 2^k, and subtracting 1 leaves k one bits: for k = 5, 32 - 1 = 31.
bn_ptr mersenne(int k) {
    bn_ptr bn{BN_new()};
    BN_set_bit(bn.get(), k);
    BN_sub_word(bn.get(), 1);
    return bn;
}

bn_ptr number(std::uint64_t value) {
    bn_ptr bn{BN_new()};
    BN_set_word(bn.get(), value);
    return bn;
}

rsa_numbers numbers_of(EVP_PKEY* key) {
    rsa_numbers out;
    for (const char* name : rsa_names) {
        BIGNUM* bn = nullptr;
        // OpenSSL allocates the number when bn starts as null, and the map takes ownership. Names
        // the key lacks are left out instead of stored as null, so a public key yields no "d",
        // which is what write_rsa_key goes by.
        if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) out[name].reset(bn);
    }
    return out;
}

rsa_numbers numbers_from_primes(const BIGNUM* p, const BIGNUM* q) {
    bn_ctx_ptr ctx{BN_CTX_new()};
    rsa_numbers k;
    for (const char* name : rsa_names) k[name].reset(BN_new());
    // Works on copies, since p and q belong to the caller. Small example: p = 7 and q = 11 give n
    // = 77 and phi = 6 * 10 = 60; 65537 mod 60 is 17, so d = 53, because 17 * 53 = 901 = 15 * 60 +
    // 1. The CRT numbers are then 53 mod 6 = 5, 53 mod 10 = 3 and the inverse of 11 mod 7, which
    // is 2.
    bn_ptr p1{BN_dup(p)}, q1{BN_dup(q)}, phi{BN_new()};
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    BN_mul(k["n"].get(), p, q, ctx.get());
    BN_set_word(k["e"].get(), 65537);
    // There is no inverse when e shares a factor with phi; the test is then marked as failed, but
    // the function still returns its map.
    EXPECT_NE(BN_mod_inverse(k["d"].get(), k["e"].get(), phi.get(), ctx.get()), nullptr);
    BN_copy(k[OSSL_PKEY_PARAM_RSA_FACTOR1].get(), p);
    BN_copy(k[OSSL_PKEY_PARAM_RSA_FACTOR2].get(), q);
    BN_mod(k[OSSL_PKEY_PARAM_RSA_EXPONENT1].get(), k["d"].get(), p1.get(), ctx.get());
    BN_mod(k[OSSL_PKEY_PARAM_RSA_EXPONENT2].get(), k["d"].get(), q1.get(), ctx.get());
    // The coefficient is the inverse of q modulo p, so the order of the arguments matters:
    // swapping p and q gives a different key layout.
    EXPECT_NE(BN_mod_inverse(k[OSSL_PKEY_PARAM_RSA_COEFFICIENT1].get(), q, p, ctx.get()), nullptr);
    return k;
}

void write_rsa_key(const std::string& path, const rsa_numbers& numbers) {
    // The presence of "d" decides both how OpenSSL imports the numbers and which PEM form is
    // written.
    const bool private_key = numbers.contains("d");
    ossl_ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld{OSSL_PARAM_BLD_new()};
    // The builder keeps pointers to the numbers and copies them in OSSL_PARAM_BLD_to_param, so the
    // map must stay alive and unchanged until then.
    for (const auto& [name, bn] : numbers) ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), name.c_str(), bn.get()), 1);
    ossl_ptr<OSSL_PARAM, OSSL_PARAM_free> params{OSSL_PARAM_BLD_to_param(bld.get())};
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()),
              1);
    pkey_ptr key{made};
    bio_ptr bio{BIO_new_file(path.c_str(), "w")};
    ASSERT_TRUE(bio);
    ASSERT_EQ(private_key
                  ? PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), key.get()),
              1);
}

algor_ptr pbe_algorithm(int nid, int iterations) {
    algor_ptr alg{PKCS5_pbe_set(nid, iterations, salt, sizeof salt)};
    EXPECT_TRUE(alg);
    return alg;
}

algor_ptr pbkdf2_algorithm(const EVP_CIPHER* cipher, int prf_nid, const BIGNUM* iterations) {
    // The count of 1000 is a placeholder: this call takes an int, and the real count, which may be
    // far larger, is put in below. The null IV makes OpenSSL pick a random one, so two calls give
    // different identifiers.
    algor_ptr alg{PKCS5_pbe2_set_iv(cipher, 1000, salt, sizeof salt, nullptr, prf_nid)};
    EXPECT_TRUE(alg);
    if (!alg) return alg;
    // The KDF settings sit inside the PBES2 settings, so the inner change is encoded first and the
    // outer one then takes it into alg.
    change_parameters<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), &alg->parameter, [&](PBE2PARAM* pbe2) {
        change_parameters<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), &pbe2->keyfunc->parameter,
                                       [&](PBKDF2PARAM* kdf) { BN_to_ASN1_INTEGER(iterations, kdf->iter); });
    });
    return alg;
}

algor_ptr scrypt_algorithm(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // Starts from modest, valid settings because OpenSSL checks the scrypt limits when it builds
    // the identifier. The wanted n, r and p are written in afterwards, where nothing checks them.
    algor_ptr alg{PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, sizeof salt, nullptr, 1024, 8, 1)};
    EXPECT_TRUE(alg);
    if (!alg) return alg;
    change_parameters<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), &alg->parameter, [&](PBE2PARAM* pbe2) {
        change_parameters<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), &pbe2->keyfunc->parameter,
                                         [&](SCRYPT_PARAMS* kdf) {
                                             ASN1_INTEGER_set_uint64(kdf->costParameter, n);
                                             ASN1_INTEGER_set_uint64(kdf->blockSize, r);
                                             ASN1_INTEGER_set_uint64(kdf->parallelizationParameter, p);
                                         });
    });
    return alg;
}

void write_pkcs8_with(const std::string& path, const X509_ALGOR* alg) {
    ossl_ptr<X509_SIG, X509_SIG_free> sig{X509_SIG_new()};
    X509_ALGOR* sig_alg = nullptr;
    ASN1_OCTET_STRING* data = nullptr;
    // Both pointers lead into sig, which keeps ownership; the algorithm is therefore copied in,
    // and the caller's alg stays untouched.
    X509_SIG_getm(sig.get(), &sig_alg, &data);
    ASSERT_EQ(X509_ALGOR_copy(sig_alg, alg), 1);
    unsigned char junk[64];
    RAND_bytes(junk, sizeof junk);
    ASSERT_EQ(ASN1_OCTET_STRING_set(data, junk, sizeof junk), 1);
    bio_ptr bio{BIO_new_file(path.c_str(), "w")};
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_PKCS8(bio.get(), sig.get()), 1);
}

void write_protected_key(const std::string& path, EVP_PKEY* key, const X509_ALGOR* alg, const std::string& passphrase) {
    ossl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info{EVP_PKEY2PKCS8(key)};
    ASSERT_TRUE(info);
    // PKCS8_set0_pbe_ex takes over the algorithm it is given, hence a copy. It is released only
    // after success, because on failure `own` must still free it.
    algor_ptr own{X509_ALGOR_dup(alg)};
    ossl_ptr<X509_SIG, X509_SIG_free> sig{PKCS8_set0_pbe_ex(passphrase.data(), static_cast<int>(passphrase.size()),
                                                            info.get(), own.get(), nullptr, nullptr)};
    ASSERT_TRUE(sig);
    (void)own.release();  // now owned by sig
    bio_ptr bio{BIO_new_file(path.c_str(), "w")};
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_PKCS8(bio.get(), sig.get()), 1);
}

}  // namespace varq::test
