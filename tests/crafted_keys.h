// Key files crafted to attack the loader: giant or mismatched RSA numbers, and protected keys whose key
// derivation is unsupported or ruinously costly. Made by the tests themselves, without deriving anything.
#pragma once

#include <varq/ossl.h>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <string>

namespace varq::test {

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;
using algor_ptr = ossl_ptr<X509_ALGOR, X509_ALGOR_free>;

// 2^k - 1.
bn_ptr mersenne(int k);
bn_ptr number(std::uint64_t value);

// The numbers of an RSA key by OpenSSL parameter name ("n", "e", "d", "rsa-factor1", ...).
using rsa_numbers = std::map<std::string, bn_ptr>;
// The numbers of `key` (the private ones too, when it has them).
rsa_numbers numbers_of(EVP_PKEY* key);
// A private key from two primes and e = 65537: n, d and the CRT numbers computed, nothing checked.
rsa_numbers numbers_from_primes(const BIGNUM* p, const BIGNUM* q);
// Writes the key of `numbers`, unchecked: PKCS #1 PEM when it has a "d", else SubjectPublicKeyInfo PEM.
void write_rsa_key(const std::string& path, const rsa_numbers& numbers);

// Protection parameters as a PKCS #8 algorithm identifier, built without deriving anything.
// PKCS #5 v1.5 or PKCS #12 PBE (`nid`) with `iterations`.
algor_ptr pbe_algorithm(int nid, int iterations);
// PBES2 with PBKDF2 with `prf_nid` (NID_hmacWithSHA256, ...) and `iterations` (a BIGNUM, so that it may
// exceed 64 bits), for `cipher`.
algor_ptr pbkdf2_algorithm(const EVP_CIPHER* cipher, int prf_nid, const BIGNUM* iterations);
// PBES2 with scrypt (N, r, p) for AES-256-CBC.
algor_ptr scrypt_algorithm(std::uint64_t n, std::uint64_t r, std::uint64_t p);

// Writes an "ENCRYPTED PRIVATE KEY" file with the protection `alg` and junk for the encrypted key.
void write_pkcs8_with(const std::string& path, const X509_ALGOR* alg);
// Writes `key` as an "ENCRYPTED PRIVATE KEY" file really protected with `alg` and `passphrase` (this derives).
void write_protected_key(const std::string& path, EVP_PKEY* key, const X509_ALGOR* alg, const std::string& passphrase);

}  // namespace varq::test
