// The OAEP decoding for tokens that only do raw RSA, checked against OpenSSL's own OAEP and the Wycheproof
// RSA-OAEP-2048 SHA-256/MGF1-SHA256 vectors.
#include <varq/error.h>
#include <varq/format.h>
#include "oaep_internal.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace varq {
namespace {

using bytes = std::string;
// The exact text a failed decoding must carry. Both fallback and the size test compare against it
// in full, so a fault reported in words of its own fails the tests.
const std::string mismatch = "the private key does not match this file, or the file is damaged";

bytes random_bytes(std::size_t n) {
    bytes out(n, '\0');
    if (n > 0) {
        EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
    }
    return out;
}

bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

pkey_ctx_ptr context(EVP_PKEY* key, bool encrypt, int padding, const bytes& label = {}) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    EXPECT_TRUE(ctx);
    EXPECT_GT(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 0);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 0);
        if (!label.empty()) {
            // OpenSSL takes ownership of the label and later releases it with OPENSSL_free, so it
            // gets a copy from OpenSSL's own allocator. Handing over label.data() would have it
            // free memory that the string owns.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            EXPECT_GT(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())), 0);
        }
    }
    return ctx;
}

// What an RSA operation gives, or nothing when OpenSSL refuses.
std::optional<bytes> run(EVP_PKEY* key, bool encrypt, int padding, const bytes& in, const bytes& label = {}) {
    pkey_ctx_ptr ctx = context(key, encrypt, padding, label);
    auto* data = reinterpret_cast<const unsigned char*>(in.data());
    bytes out(wrapped_key_size, '\0');
    // On entry len is the room in the buffer, on return the bytes written. The resize below cuts
    // the string to that, so a 44-byte message does not come back with 212 zeros after it.
    std::size_t len = out.size();
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), to, &len, data, in.size())
                     : EVP_PKEY_decrypt(ctx.get(), to, &len, data, in.size());
    // A refusal is an expected answer here, and its entries would otherwise stay in this thread's
    // OpenSSL error queue for a later call to find.
    ERR_clear_error();
    if (rc <= 0) return std::nullopt;
    out.resize(len);
    return out;
}

// What a token that only does raw RSA gives back through the fallback: the message, or nothing on the one
// failure (which is checked to be exactly that failure).
std::optional<bytes> fallback(EVP_PKEY* key, const bytes& ciphertext, const bytes& label = {}) {
    std::optional<bytes> raw = run(key, false, RSA_NO_PADDING, ciphertext);
    if (!raw) return std::nullopt;  // not an RSA ciphertext for this key at all (too long, or not below n)
    try {
        secret_string m = oaep_sha256_decode(*raw, "f.varq", label);
        return bytes(m.begin(), m.end());
    } catch (const error& e) {
        EXPECT_EQ(e.kind, error_kind::key_mismatch);
        EXPECT_EQ(e.text(), mismatch) << "every fault fails alike";
        EXPECT_EQ(e.path, "f.varq");
        return std::nullopt;
    }
}

TEST(OaepDecode, AgreesWithOpenSslOnRandomKeysAndMessages) {
    for (int k = 0; k < 3; ++k) {
        pkey_ptr key{EVP_RSA_gen(rsa_bits)};
        ASSERT_TRUE(key);
        // Steps of 37 modulo 191 give 59 different lengths per key, as 191 is prime, and k shifts
        // them: for n = 6, 222 wraps to 31 with the first key, and 233 to 42 with the second.
        for (int n = 0; n < 60; ++n) {
            // Every length from empty to the longest OAEP-SHA256 holds in 2048 bits (190), and varq's 44.
            std::size_t size = n == 0 ? sem_key_text_size : (n * 37 + k * 11) % (wrapped_key_size - 65);
            bytes message = random_bytes(size);
            std::optional<bytes> ct = run(key.get(), true, RSA_PKCS1_OAEP_PADDING, message);
            ASSERT_TRUE(ct);
            EXPECT_EQ(fallback(key.get(), *ct), message);
            // A damaged ciphertext: OpenSSL and the fallback reject it alike.
            bytes damaged = *ct;
            // One bit flips, in bytes 1 to 60: n = 10 changes bit 2 of byte 11. Byte 0 stays as it
            // was, so the number mostly remains below the modulus and the damage reaches the
            // decoding instead of being refused by the raw RSA step.
            damaged[1 + n % (damaged.size() - 1)] ^= static_cast<char>(1 << (n % 8));
            EXPECT_EQ(run(key.get(), false, RSA_PKCS1_OAEP_PADDING, damaged).has_value(),
                      fallback(key.get(), damaged).has_value());
            // The comparison above would also hold if both accepted the damage; this settles that
            // the answer is a refusal.
            EXPECT_FALSE(fallback(key.get(), damaged));
        }
    }
}

// An encoded block made by hand, with each part open to damage: Y || maskedSeed || maskedDB, where
// DB = lHash || PS || separator || M.
struct em_parts {
    unsigned char y = 0;
    bytes label_hash;
    std::size_t zeros;
    int separator = 1;  // -1: none at all
    bytes message;
};

bytes encode(const em_parts& p) {
    bytes db = p.label_hash + bytes(p.zeros, '\0');
    if (p.separator >= 0) db.push_back(static_cast<char>(p.separator));
    db += p.message;
    db.resize(wrapped_key_size - 1 - 32, '\0');
    bytes seed = random_bytes(32);
    // The order matters: the plain seed masks DB first, then the masked DB masks the seed. A
    // decoder undoes it backwards, recovering the seed from the masked DB before it can unmask DB.
    // Swapping the two calls would make even the well formed rows undecodable.
    mgf1_sha256_xor(reinterpret_cast<unsigned char*>(db.data()), db.size(),
                    reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    mgf1_sha256_xor(reinterpret_cast<unsigned char*>(seed.data()), seed.size(),
                    reinterpret_cast<const unsigned char*>(db.data()), db.size());
    return bytes(1, static_cast<char>(p.y)) + seed + db;
}

TEST(OaepDecode, RejectsEachFaultOfTheEncodingAsOpenSslDoes) {
    pkey_ptr key{EVP_RSA_gen(rsa_bits)};
    ASSERT_TRUE(key);
    const bytes empty_hash = from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const bytes msg = random_bytes(sem_key_text_size);
    // 256 - 1 - 64 - 1 - 44 = 146, where 64 is the seed and the label hash together. DB then has
    // 32 + 146 + 1 + 44 = 223 bytes, the size encode cuts or fills it to.
    const std::size_t fill = wrapped_key_size - 1 - 64 - 1 - msg.size();  // zeros that fill DB exactly
    bytes other_hash = empty_hash;
    // A single bit in the last byte differs, so a comparison that stopped short of all 32 bytes
    // would let this hash through.
    other_hash[31] ^= 1;
    // In the last row the byte after three zeros is 7, and a 0x01 comes much later. A decoder that
    // searched for the first 0x01, instead of judging the first nonzero byte, would accept it.
    struct fault {
        const char* what;
        em_parts parts;
        bool valid;
    } cases[] = {
        {"well formed", {0, empty_hash, fill, 1, msg}, true},
        {"no padding zeros, the longest message", {0, empty_hash, 0, 1, random_bytes(wrapped_key_size - 66)}, true},
        {"an empty message", {0, empty_hash, wrapped_key_size - 66, 1, {}}, true},
        {"first byte not zero", {1, empty_hash, fill, 1, msg}, false},
        {"first byte 0x80", {0x80, empty_hash, fill, 1, msg}, false},
        {"another label's hash", {0, other_hash, fill, 1, msg}, false},
        {"separator 0x02", {0, empty_hash, fill, 2, msg}, false},
        {"separator 0xff", {0, empty_hash, fill, 0xff, msg}, false},
        {"no separator: zeros to the end", {0, empty_hash, wrapped_key_size - 65, -1, {}}, false},
        {"a nonzero byte among the zeros", {0, empty_hash, 3, 7, bytes(fill - 3, '\0') + "\x01" + msg}, false},
    };
    for (const fault& f : cases) {
        SCOPED_TRACE(f.what);
        bytes em = encode(f.parts);
        // Raw RSA adds no padding, so OpenSSL takes the block only at exactly the length of the
        // modulus.
        ASSERT_EQ(em.size(), wrapped_key_size);
        // Through the key, as a token would give it: the raw RSA of a ciphertext whose plaintext is `em`.
        std::optional<bytes> ct = run(key.get(), true, RSA_NO_PADDING, em);
        ASSERT_TRUE(ct);
        std::optional<bytes> theirs = run(key.get(), false, RSA_PKCS1_OAEP_PADDING, *ct);
        std::optional<bytes> ours = fallback(key.get(), *ct);
        // The table's own verdict is checked as well as OpenSSL's, since two decoders that agree
        // could still both be wrong about a row.
        EXPECT_EQ(ours.has_value(), f.valid);
        EXPECT_EQ(ours, theirs);
        if (f.valid) {
            EXPECT_EQ(*ours, f.parts.message);
        }
    }
}

TEST(OaepDecode, RefusesRawResultsOfAnotherSize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, wrapped_key_size - 1, wrapped_key_size + 1}) {
        SCOPED_TRACE(size);
        try {
            oaep_sha256_decode(bytes(size, '\0'), "");
            ADD_FAILURE() << "decoded";
        } catch (const error& e) {
            EXPECT_EQ(e.kind, error_kind::key_mismatch);
            EXPECT_EQ(e.text(), mismatch);
        }
    }
}

TEST(OaepDecode, WycheproofVectors) {
    std::ifstream in(std::string(VARQ_TEST_DATA) + "/rsa_oaep_2048_sha256_mgf1sha256_test.json");
    ASSERT_TRUE(in);
    nlohmann::json doc = nlohmann::json::parse(in);
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        std::string pem = group["privateKeyPem"];
        // The BIO reads straight from pem without copying it, so the string has to outlive the
        // BIO; declaring it first ensures that.
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
        pkey_ptr key{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
        ASSERT_TRUE(key);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
            std::optional<bytes> got = fallback(key.get(), from_hex(t["ct"]), from_hex(t["label"]));
            if (t["result"] == "valid") {
                ++valid;
                EXPECT_EQ(got, from_hex(t["msg"]));
            } else {
                ++invalid;
                EXPECT_FALSE(got);
            }
        }
    }
    // A document without test groups would run the loops zero times and pass. Requiring both
    // counts to be above zero shows that accepted and refused vectors were really tried.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

}  // namespace
}  // namespace varq
