#include "oaep_internal.h"

#include <varq/error.h>
#include <varq/format.h>
#include "ossl_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

namespace varq {

namespace {

constexpr std::size_t sha256_size = 32;

// Masks for constant-time work: all ones for true, all zeros for false.
using mask_t = std::uint32_t;
mask_t mask_if_zero(mask_t x) { return static_cast<mask_t>(0) - ((~x & (x - 1)) >> 31); }
mask_t mask_if_equal(mask_t a, mask_t b) { return mask_if_zero(a ^ b); }
std::size_t select(mask_t m, std::size_t a, std::size_t b) {
    std::size_t wide = std::size_t{0} - (m & 1);
    return (a & wide) | (b & ~wide);
}

void sha256(const unsigned char* data, std::size_t size, unsigned char* out) {
    if (EVP_Digest(data, size, out, nullptr, EVP_sha256(), nullptr) != 1) throw_openssl("SHA-256 failed");
}

// A mask for the judged `db` (lHash' || PS || 0x01 || M): whether its hash is `label_hash` and a 0x01 follows
// only zeros; `one_at` is then the place of that 0x01.
mask_t judge_db(const unsigned char* db, std::size_t db_size, const unsigned char* label_hash, std::size_t& one_at) {
    mask_t good = mask_if_zero(static_cast<mask_t>(CRYPTO_memcmp(db, label_hash, sha256_size)));
    mask_t found = 0;
    one_at = 0;
    for (std::size_t i = sha256_size; i < db_size; ++i) {
        mask_t is_zero = mask_if_zero(db[i]);
        mask_t is_one = mask_if_equal(db[i], 1);
        mask_t looking = ~found;
        good &= ~(looking & ~is_zero & ~is_one);  // a byte other than 0 or 1 before the separator
        one_at = select(looking & is_one, i, one_at);
        found |= looking & is_one;
    }
    return good & found;
}

}  // namespace

void throw_key_mismatch(const std::string& about) {
    throw error::worded(error_kind::key_mismatch, "the private key does not match this file, or the file is damaged",
                        about);
}

void mgf1_sha256_xor(unsigned char* out, std::size_t out_size, const unsigned char* seed, std::size_t seed_size) {
    secret_string input(seed_size + 4, '\0');
    std::copy(seed, seed + seed_size, reinterpret_cast<unsigned char*>(input.data()));
    unsigned char block[sha256_size];
    for (std::uint32_t counter = 0; out_size > 0; ++counter) {
        for (int b = 0; b < 4; ++b) input[seed_size + b] = static_cast<char>(counter >> (24 - 8 * b));
        sha256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), block);
        std::size_t n = out_size < sha256_size ? out_size : sha256_size;
        for (std::size_t i = 0; i < n; ++i) out[i] ^= block[i];
        out += n;
        out_size -= n;
    }
    OPENSSL_cleanse(block, sizeof block);
}

secret_string oaep_sha256_decode(std::string_view em, const std::string& about, std::string_view label) {
    // The sizes are public: only the contents are judged in constant time.
    static_assert(wrapped_key_size >= 2 * sha256_size + 2);
    if (em.size() != wrapped_key_size) throw_key_mismatch(about);
    unsigned char label_hash[sha256_size];
    sha256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), label_hash);

    // seed (sha256_size bytes) then DB, unmasked in place: EM = 0x00 || maskedSeed || maskedDB.
    secret_string work(em.substr(1));
    auto* seed = reinterpret_cast<unsigned char*>(work.data());
    unsigned char* db = seed + sha256_size;
    const std::size_t db_size = work.size() - sha256_size;
    mgf1_sha256_xor(seed, sha256_size, db, db_size);
    mgf1_sha256_xor(db, db_size, seed, sha256_size);

    std::size_t one_at = 0;
    mask_t good = mask_if_zero(static_cast<unsigned char>(em[0])) & judge_db(db, db_size, label_hash, one_at);
    if (good == 0) throw_key_mismatch(about);  // the one verdict; `work` is wiped as it goes
    return secret_string(reinterpret_cast<const char*>(db + one_at + 1), db_size - one_at - 1);
}

}  // namespace varq
