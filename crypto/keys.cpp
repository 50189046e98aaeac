#include <varq/keys.h>
#include <varq/token_handle.h>

#include <varq/file_io.h>
#include <varq/format.h>
#include "file_io_internal.h"
#include "keys_internal.h"
#include "ossl_internal.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

namespace varq {

namespace {

using bio_ptr = ossl_ptr<BIO, BIO_free_all>;

// Key files are small; anything larger is not one.
constexpr std::size_t max_key_file_size = 1 << 20;

std::string local_date(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return date;
}

std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// One PEM block: its label, its headers and its decoded bytes (wiped and freed on destruction).
struct pem_block {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ~pem_block() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    }
};

enum class want { public_key, private_key, either };

using x509_sig_ptr = ossl_ptr<X509_SIG, X509_SIG_free>;
using pkcs8_ptr = ossl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

[[noreturn]] void throw_wrong_passphrase(const std::string& path) {
    ERR_clear_error();
    throw error(error_kind::wrong_passphrase, path, "wrong passphrase", ": ");
}

[[noreturn]] void throw_damaged(const std::string& path) {
    ERR_clear_error();
    throw error(error_kind::damaged, path, "holds a damaged key");
}

// The key block of a key file and what its label and headers say about it.
struct key_block {
    pem_block pem;
    bool is_private = false;
    bool legacy_encrypted = false;  // "Proc-Type: 4,ENCRYPTED" with a DEK-Info header
    bool pkcs8_encrypted = false;   // "ENCRYPTED PRIVATE KEY"
    std::string_view label() const { return pem.name; }
    bool is_protected() const { return legacy_encrypted || pkcs8_encrypted; }
};

// Refuses a second key after the first: which of two keys a file means cannot be told.
void refuse_second_key(const std::string& path, BIO* rest) {
    for (;;) {
        pem_block b;
        if (PEM_read_bio(rest, &b.name, &b.header, &b.data, &b.len) != 1) {
            ERR_clear_error();
            return;
        }
        const std::string_view label = b.name;
        if (label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY"))
            throw error(error_kind::not_key_file, path, "holds more than one key; give a file with one key");
    }
}

// Finds the key block in the text of a key file, refusing a key of the wrong kind, and a file that holds
// more than one key. Blocks are read raw, so that OpenSSL never decrypts, and so never asks for, a passphrase.
void find_key_block(const std::string& path, const std::string& text, want kind, key_block& out) {
    if (looks_like_token_handle(text))
        throw error(error_kind::not_key_file, path,
                    kind == want::public_key ? "names a private key on a token; choose the public key file"
                                             : "names a key on a token, which never leaves it");
    bio_ptr bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    if (!bio) throw_openssl("cannot read {path}", error_kind::cannot_read, path);
    for (;;) {
        pem_block b;
        if (PEM_read_bio(bio.get(), &b.name, &b.header, &b.data, &b.len) != 1) {
            ERR_clear_error();
            throw error(error_kind::not_key_file, path, "is not a PEM key file");
        }
        std::string_view label = b.name;
        bool is_private = label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY";
        bool is_public = label == "PUBLIC KEY" || label == "RSA PUBLIC KEY";
        if (!is_private && !is_public) {
            if (label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY") || label.ends_with("PARAMETERS"))
                throw error(error_kind::not_key_file, path, "does not hold an RSA key");
            continue;  // e.g. a certificate or comment block before the key
        }
        if (kind == want::public_key && is_private)
            throw error(error_kind::not_key_file, path, "holds a private key; choose the public key file");
        if (kind == want::private_key && is_public)
            throw error(error_kind::not_key_file, path, "holds a public key; choose the private key file");
        refuse_second_key(path, bio.get());
        out.is_private = is_private;
        out.legacy_encrypted = b.header != nullptr && std::strstr(b.header, "ENCRYPTED") != nullptr;
        out.pkcs8_encrypted = label == "ENCRYPTED PRIVATE KEY";
        std::swap(out.pem.name, b.name);
        std::swap(out.pem.header, b.header);
        std::swap(out.pem.data, b.data);
        std::swap(out.pem.len, b.len);
        return;
    }
}

// The ciphers accepted for a protected key, all in CBC mode, with their key and IV sizes.
struct cipher_kind {
    int nid;
    std::uint64_t key_bytes, iv_bytes;
};
constexpr cipher_kind accepted_ciphers[] = {
    {NID_aes_128_cbc, 16, 16},      {NID_aes_192_cbc, 24, 16},      {NID_aes_256_cbc, 32, 16},
    {NID_camellia_128_cbc, 16, 16}, {NID_camellia_192_cbc, 24, 16}, {NID_camellia_256_cbc, 32, 16},
    {NID_des_ede3_cbc, 24, 8},
};

// The entry of `table` for `nid`, or null when the table does not accept it.
template <typename Kind, std::size_t N>
const Kind* accepted(const Kind (&table)[N], int nid) {
    for (const Kind& k : table)
        if (k.nid == nid) return &k;
    return nullptr;
}

// The PRFs accepted for PBKDF2: HMAC with SHA-1 or SHA-2. `weight` is 2 for those built on SHA-512, whose
// hash blocks are twice as long as those of SHA-1 and SHA-256.
struct prf_kind {
    int nid;
    std::uint64_t digest_bytes, weight;
};
constexpr prf_kind sha256_blocks(int nid, std::uint64_t digest_bytes) { return {nid, digest_bytes, 1}; }
constexpr prf_kind sha512_blocks(int nid, std::uint64_t digest_bytes) { return {nid, digest_bytes, 2}; }
constexpr prf_kind accepted_prfs[] = {
    sha256_blocks(NID_hmacWithSHA1, 20),       sha256_blocks(NID_hmacWithSHA224, 28),
    sha256_blocks(NID_hmacWithSHA256, 32),     sha512_blocks(NID_hmacWithSHA384, 48),
    sha512_blocks(NID_hmacWithSHA512, 64),     sha512_blocks(NID_hmacWithSHA512_224, 28),
    sha512_blocks(NID_hmacWithSHA512_256, 32),
};

std::string nid_name(int nid) {
    const char* name = OBJ_nid2sn(nid);
    return name != nullptr ? name : "an unknown algorithm";
}

// An algorithm identifier as text: its name when OpenSSL knows one, else its dotted numbers.
std::string object_name(const ASN1_OBJECT* obj) {
    char text[80];
    const int n = OBJ_obj2txt(text, sizeof text, obj, 0);
    return n > 0 ? std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1))
                 : "an unreadable algorithm";
}

// a * b and a + b, or the largest value when that does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A whole number of at most 64 bits from the file, or nothing (a negative or larger one).
std::optional<std::uint64_t> small_integer(const ASN1_INTEGER* value) {
    std::uint64_t v = 0;
    if (value == nullptr || ASN1_INTEGER_get_uint64(&v, value) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return v;
}

// Marks `p` refused, and returns it.
key_protection refused(key_protection& p, error_kind kind, std::string reason) {
    p.refusal = kind;
    p.reason = std::move(reason);
    return p;
}
key_protection unsupported(key_protection& p, const std::string& what) {
    p.kdf = key_kdf::unsupported;
    return refused(p, error_kind::unsupported_protection, "its protection is unsupported: " + what);
}
key_protection damaged_protection(key_protection& p) {
    p.kdf = key_kdf::unsupported;
    return refused(p, error_kind::damaged, "holds a damaged key");
}
key_protection too_costly(key_protection& p, std::uint64_t cap) {
    return refused(p, error_kind::too_costly,
                   "its protection is too costly to open: " + p.scheme + " is " + std::to_string(p.work) +
                       " units of work, more than the " + std::to_string(cap) + " allowed");
}

// PBKDF2 parameters under PBES2, for `cipher`.
key_protection pbkdf2_protection(key_protection p, const X509_ALGOR* keyfunc, const cipher_kind& cipher) {
    p.kdf = key_kdf::pbkdf2;
    ossl_ptr<PBKDF2PARAM, PBKDF2PARAM_free> kdf{
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), keyfunc->parameter))};
    if (!kdf) return damaged_protection(p);
    const int prf_nid = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    const prf_kind* prf = accepted(accepted_prfs, prf_nid);
    if (prf == nullptr)
        return unsupported(
            p, "PBKDF2 with " + (kdf->prf != nullptr ? object_name(kdf->prf->algorithm) : nid_name(prf_nid)));
    p.scheme = "PBES2 with PBKDF2-" + nid_name(prf_nid) + " and " + nid_name(cipher.nid);
    if (kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING)
        return unsupported(p, p.scheme + " with a salt that is not a byte string");
    if (kdf->keylength != nullptr && small_integer(kdf->keylength) != cipher.key_bytes)
        return unsupported(p, p.scheme + " with a key length that does not fit the cipher");
    const auto iterations = small_integer(kdf->iter);
    if (!iterations || *iterations == 0) return unsupported(p, p.scheme + " with an iteration count out of range");
    p.iterations = *iterations;
    p.scheme += " (" + std::to_string(p.iterations) + " iterations)";
    const std::uint64_t blocks = (cipher.key_bytes + prf->digest_bytes - 1) / prf->digest_bytes;
    p.work = saturating_mul(p.iterations, blocks * prf->weight);
    if (p.work > max_pbkdf2_work) return too_costly(p, max_pbkdf2_work);
    return p;
}

// scrypt parameters under PBES2, for `cipher`.
key_protection scrypt_protection(key_protection p, const X509_ALGOR* keyfunc, const cipher_kind& cipher) {
    p.kdf = key_kdf::scrypt;
    p.scheme = "PBES2 with scrypt and " + nid_name(cipher.nid);
    ossl_ptr<SCRYPT_PARAMS, SCRYPT_PARAMS_free> kdf{
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyfunc->parameter))};
    if (!kdf) return damaged_protection(p);
    if (kdf->keyLength != nullptr && small_integer(kdf->keyLength) != cipher.key_bytes)
        return unsupported(p, p.scheme + " with a key length that does not fit the cipher");
    const auto n = small_integer(kdf->costParameter);
    const auto r = small_integer(kdf->blockSize);
    const auto par = small_integer(kdf->parallelizationParameter);
    if (!n || !r || !par || *n < 2 || (*n & (*n - 1)) != 0 || *r == 0 || *par == 0)
        return unsupported(p, p.scheme + " with parameters out of range");
    p.scrypt_n = *n;
    p.scrypt_r = *r;
    p.scrypt_p = *par;
    p.scheme += " (N = " + std::to_string(p.scrypt_n) + ", r = " + std::to_string(p.scrypt_r) +
                ", p = " + std::to_string(p.scrypt_p) + ")";
    p.work = saturating_mul(saturating_mul(p.scrypt_n, p.scrypt_r), p.scrypt_p);
    p.memory =
        saturating_mul(saturating_mul(128, p.scrypt_r), saturating_add(p.scrypt_n, saturating_add(p.scrypt_p, 2)));
    if (p.work > max_scrypt_work) return too_costly(p, max_scrypt_work);
    if (p.memory > max_scrypt_memory)
        return refused(p, error_kind::too_costly,
                       "its protection is too costly to open: " + p.scheme + " needs " + std::to_string(p.memory) +
                           " bytes of memory, more than the " + std::to_string(max_scrypt_memory) + " allowed");
    // The crypto library also requires N < 2^(16 r).
    if (p.scrypt_r < 4 && p.scrypt_n >= (std::uint64_t{1} << (16 * p.scrypt_r)))
        return unsupported(p, p.scheme + ", whose N is too large for its r");
    return p;
}

// The protection of an encrypted PKCS #8 block, from its algorithm identifier.
key_protection pkcs8_protection(const X509_SIG* sig) {
    key_protection p;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC) {
        p.kdf = key_kdf::pkcs12;
        p.scheme = "PKCS #12 PBE with SHA-1 and 3DES";
        ossl_ptr<PBEPARAM, PBEPARAM_free> pbe{
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter))};
        if (!pbe) return damaged_protection(p);
        const auto iterations = small_integer(pbe->iter);
        if (!iterations || *iterations == 0) return unsupported(p, p.scheme + " with an iteration count out of range");
        p.iterations = p.work = *iterations;
        p.scheme += " (" + std::to_string(p.iterations) + " iterations)";
        if (p.work > max_pkcs12_iterations) return too_costly(p, max_pkcs12_iterations);
        return p;
    }
    if (nid != NID_pbes2) {
        p.kdf = key_kdf::unsupported;
        return unsupported(p, object_name(alg->algorithm));
    }
    ossl_ptr<PBE2PARAM, PBE2PARAM_free> pbe2{
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))};
    if (!pbe2) return damaged_protection(p);
    p.kdf = key_kdf::unsupported;
    const int cipher_nid = OBJ_obj2nid(pbe2->encryption->algorithm);
    const cipher_kind* cipher = accepted(accepted_ciphers, cipher_nid);
    if (cipher == nullptr) return unsupported(p, "PBES2 with " + object_name(pbe2->encryption->algorithm));
    const ASN1_TYPE* iv = pbe2->encryption->parameter;
    if (iv == nullptr || iv->type != V_ASN1_OCTET_STRING ||
        static_cast<std::uint64_t>(ASN1_STRING_length(iv->value.octet_string)) != cipher->iv_bytes)
        return damaged_protection(p);
    const int kdf_nid = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    if (kdf_nid == NID_id_pbkdf2) return pbkdf2_protection(p, pbe2->keyfunc, *cipher);
    if (kdf_nid == NID_id_scrypt) return scrypt_protection(p, pbe2->keyfunc, *cipher);
    return unsupported(p, "PBES2 with " + object_name(pbe2->keyfunc->algorithm));
}

// The cipher's name in a legacy PEM block's "DEK-Info: NAME,IV" header, or empty.
std::string dek_info_cipher(const char* header) {
    const char* info = header != nullptr ? std::strstr(header, "DEK-Info: ") : nullptr;
    if (info == nullptr) return "";
    info += std::strlen("DEK-Info: ");
    return std::string(info, std::strcspn(info, ",\n"));
}

// The protection of a key block; derives nothing.
key_protection protection_of(const key_block& k) {
    key_protection p;
    if (k.pkcs8_encrypted) {
        const unsigned char* der = k.pem.data;
        x509_sig_ptr sig{d2i_X509_SIG(nullptr, &der, k.pem.len)};
        ERR_clear_error();
        if (!sig) return damaged_protection(p);
        return pkcs8_protection(sig.get());
    }
    if (!k.legacy_encrypted) return p;
    p.kdf = key_kdf::legacy_pem;
    p.scheme = "legacy PEM encryption";
    EVP_CIPHER_INFO cipher{};
    const bool known = PEM_get_EVP_CIPHER_INFO(k.pem.header, &cipher) == 1;
    ERR_clear_error();
    if (!known) {
        // A cipher OpenSSL knows by name with an IV it could not read (too short, not hex): damaged.
        if (EVP_get_cipherbyname(dek_info_cipher(k.pem.header).c_str()) != nullptr) return damaged_protection(p);
        return unsupported(p, "legacy PEM encryption with a cipher varq does not know");
    }
    const int nid = EVP_CIPHER_get_nid(cipher.cipher);
    if (accepted(accepted_ciphers, nid) == nullptr)
        return unsupported(p, "legacy PEM encryption with " + nid_name(nid));
    p.scheme += " with " + nid_name(nid);
    p.work = 1;
    return p;
}

void refuse_unusable(const std::string& path, const key_protection& p) {
    if (p.refusal == error_kind::other) return;
    ERR_clear_error();
    throw error(p.refusal, path, p.reason, p.refusal == error_kind::damaged ? " " : ": ");
}

using bn_ptr = ossl_ptr<BIGNUM, BN_clear_free>;
using bn_ctx_ptr = ossl_ptr<BN_CTX, BN_CTX_free>;

// One of a key's numbers, copied into the secure heap and used in constant time; null when the key has
// none of that name.
bn_ptr key_number(EVP_PKEY* key, const char* name) {
    bn_ptr n{BN_secure_new()};
    BIGNUM* got = n.get();
    if (!n || EVP_PKEY_get_bn_param(key, name, &got) != 1) return nullptr;
    if (got != n.get()) n.reset(got);
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

// Whether the odd number n > 1 is a strong probable prime to base 2: one Miller-Rabin round.
bool strong_probable_prime(const BIGNUM* n, BN_CTX* ctx) {
    BN_CTX_start(ctx);
    BIGNUM* n1 = BN_CTX_get(ctx);
    BIGNUM* odd = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* two = BN_CTX_get(ctx);
    bool prime = false;
    if (two && BN_sub(n1, n, BN_value_one()) && !BN_is_zero(n1) && BN_set_word(two, 2)) {
        int s = 0;
        while (!BN_is_bit_set(n1, s)) ++s;
        BN_set_flags(odd, BN_FLG_CONSTTIME);
        if (BN_rshift(odd, n1, s) && BN_mod_exp(x, two, odd, n, ctx)) {
            prime = BN_is_one(x) || BN_cmp(x, n1) == 0;
            for (int i = 1; i < s && !prime && !BN_is_one(x); ++i)
                prime = BN_mod_sqr(x, x, n, ctx) && BN_cmp(x, n1) == 0;
        }
    }
    BN_CTX_end(ctx);
    return prime;
}

// Whether the private numbers of a two-prime key belong to its public half: p and q odd and different,
// n = p q, e d = 1 modulo lcm(p - 1, q - 1), the CRT numbers d mod (p - 1), d mod (q - 1) and q^-1 mod p,
// and p and q strong probable primes to base 2. Any damage to one number breaks one of the equations.
// OpenSSL's pairwise check asks the same, but tests p and q with 64 Miller-Rabin rounds each, nearly all of
// its 40 ms. Every key generator chooses its factors as primes, and damage to a factor breaks n = p q; a
// composite factor that passes the round to base 2 had to be built so by whoever made the key, and even then
// decrypting with it cannot release wrong bytes (OAEP's padding and the token's HMAC are checked). A key of
// more than two primes, which varq never makes, still gets OpenSSL's own check.
bool private_parts_agree(EVP_PKEY* key) {
    if (bn_ptr third = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) {
        pkey_ctx_ptr check{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
        return check && EVP_PKEY_pairwise_check(check.get()) == 1;
    }
    const bn_ptr n = key_number(key, OSSL_PKEY_PARAM_RSA_N), e = key_number(key, OSSL_PKEY_PARAM_RSA_E),
                 d = key_number(key, OSSL_PKEY_PARAM_RSA_D), p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                 q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                 dq = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                 qinv = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    bn_ctx_ptr ctx{BN_CTX_secure_new()};
    if (!ctx || !n || !e || !d || !p || !q || !dp || !dq || !qinv) return false;
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || !BN_is_odd(p.get()) || !BN_is_odd(q.get()) || BN_is_one(p.get()) ||
        BN_is_one(q.get()) || BN_cmp(p.get(), q.get()) == 0 || BN_cmp(qinv.get(), p.get()) >= 0)
        return false;
    BN_CTX_start(ctx.get());
    BIGNUM* t = BN_CTX_get(ctx.get());
    BIGNUM* p1 = BN_CTX_get(ctx.get());
    BIGNUM* q1 = BN_CTX_get(ctx.get());
    BIGNUM* g = BN_CTX_get(ctx.get());
    BIGNUM* lcm = BN_CTX_get(ctx.get());
    const bool agree = lcm && BN_mul(t, p.get(), q.get(), ctx.get()) && BN_cmp(t, n.get()) == 0 &&
                       BN_sub(p1, p.get(), BN_value_one()) && BN_sub(q1, q.get(), BN_value_one()) &&
                       BN_gcd(g, p1, q1, ctx.get()) && BN_mul(t, p1, q1, ctx.get()) &&
                       BN_div(lcm, nullptr, t, g, ctx.get()) && BN_mod_mul(t, e.get(), d.get(), lcm, ctx.get()) &&
                       BN_is_one(t) && BN_mod(t, d.get(), p1, ctx.get()) && BN_cmp(t, dp.get()) == 0 &&
                       BN_mod(t, d.get(), q1, ctx.get()) && BN_cmp(t, dq.get()) == 0 &&
                       BN_mod_mul(t, q.get(), qinv.get(), p.get(), ctx.get()) && BN_is_one(t) &&
                       strong_probable_prime(p.get(), ctx.get()) && strong_probable_prime(q.get(), ctx.get());
    BN_CTX_end(ctx.get());
    return agree;
}

// Refuses an RSA key that varq cannot use, cheapest test first: a modulus of another size, or any number in
// it longer than the modulus may be. Only then, for a private key, that its parts belong together.
void check_loaded_key(const std::string& path, EVP_PKEY* key, bool is_private) {
    if (!EVP_PKEY_is_a(key, "RSA")) throw error(error_kind::not_key_file, path, "does not hold an RSA key");
    if (const int bits = EVP_PKEY_get_bits(key); bits != rsa_bits)
        throw error(error_kind::not_key_file, path,
                    "holds a " + std::to_string(bits) + "-bit RSA key; varq needs a " + std::to_string(rsa_bits) +
                        "-bit RSA key");
    // The sizes alone: asked without a buffer, OpenSSL copies no secret.
    static const char* const numbers[] = {
        OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,
        OSSL_PKEY_PARAM_RSA_FACTOR3,
        OSSL_PKEY_PARAM_RSA_FACTOR4,
        OSSL_PKEY_PARAM_RSA_FACTOR5,
        OSSL_PKEY_PARAM_RSA_FACTOR6,
        OSSL_PKEY_PARAM_RSA_FACTOR7,
        OSSL_PKEY_PARAM_RSA_FACTOR8,
        OSSL_PKEY_PARAM_RSA_FACTOR9,
        OSSL_PKEY_PARAM_RSA_FACTOR10,
        OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_EXPONENT3,
        OSSL_PKEY_PARAM_RSA_EXPONENT4,
        OSSL_PKEY_PARAM_RSA_EXPONENT5,
        OSSL_PKEY_PARAM_RSA_EXPONENT6,
        OSSL_PKEY_PARAM_RSA_EXPONENT7,
        OSSL_PKEY_PARAM_RSA_EXPONENT8,
        OSSL_PKEY_PARAM_RSA_EXPONENT9,
        OSSL_PKEY_PARAM_RSA_EXPONENT10,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT3,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT4,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT5,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT6,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT7,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT8,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT9,
    };
    OSSL_PARAM sizes[std::size(numbers) + 1];
    for (std::size_t i = 0; i < std::size(numbers); ++i) sizes[i] = OSSL_PARAM_construct_BN(numbers[i], nullptr, 0);
    sizes[std::size(numbers)] = OSSL_PARAM_construct_end();
    if (EVP_PKEY_get_params(key, sizes) != 1) throw_damaged(path);
    for (std::size_t i = 0; i < std::size(numbers); ++i)
        if (OSSL_PARAM_modified(&sizes[i]) && sizes[i].return_size > rsa_bits / 8) throw_damaged(path);
    // Parts that do not belong together (a modulus that is not p times q, a wrong exponent) are refused
    // here rather than giving nonsense later.
    if (is_private && !private_parts_agree(key)) throw_damaged(path);
    ERR_clear_error();
}

// Opens an encrypted PKCS #8 block (EncryptedPrivateKeyInfo DER) with the passphrase. Its protection has
// been checked.
pkey_ptr decrypt_pkcs8(const std::string& path, const key_block& k, std::string_view passphrase) {
    const unsigned char* p = k.pem.data;
    x509_sig_ptr sig{d2i_X509_SIG(nullptr, &p, k.pem.len)};
    if (!sig || p != k.pem.data + k.pem.len) throw_damaged(path);
    const char* pass = passphrase.empty() ? "" : passphrase.data();
    pkcs8_ptr info{PKCS8_decrypt_ex(sig.get(), pass, static_cast<int>(passphrase.size()), nullptr, nullptr)};
    if (!info) throw_wrong_passphrase(path);
    pkey_ptr key{EVP_PKCS82PKEY(info.get())};
    if (!key) throw_damaged(path);
    ERR_clear_error();
    return key;
}

// Hands the passphrase to PEM_do_header, which asks through a callback (and wipes its copy).
extern "C" int give_passphrase(char* buf, int size, int, void* u) {
    const auto* pass = static_cast<const std::string_view*>(u);
    if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buf, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

// A PKCS #1 RSAPublicKey, decoded by the provider (d2i_PublicKey would make a legacy key, whose numbers
// check_loaded_key cannot ask for).
pkey_ptr decode_rsa_public_key(const unsigned char* der, long len) {
    EVP_PKEY* raw = nullptr;
    ossl_ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx{
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr)};
    std::size_t left = static_cast<std::size_t>(len);
    if (!ctx || OSSL_DECODER_from_data(ctx.get(), &der, &left) != 1 || left != 0) {
        EVP_PKEY_free(raw);
        return nullptr;
    }
    return pkey_ptr{raw};
}

}  // namespace

std::string read_key_text(input_file& in) {
    if (in.size > max_key_file_size) throw error(error_kind::not_key_file, in.path, "is too large to be a key file");
    if (::lseek(in.fd(), 0, SEEK_SET) != 0)
        throw error(error_kind::cannot_read, in.path, std::string("cannot be read: ") + std::strerror(errno));
    std::string text(static_cast<std::size_t>(in.size), '\0');
    try {
        text.resize(read_some(in, text.data(), text.size()));
    } catch (...) {
        wipe_on_exit::wipe(text);
        throw;
    }
    return text;
}

namespace {

// The key block of the key file open as `in`, when it holds a key of `kind`.
void read_key_block(input_file& in, want kind, key_block& out) {
    std::string text = read_key_text(in);
    wipe_on_exit wipe_text{text};
    find_key_block(in.path, text, kind, out);
}

// The protection of the key in the file open as `in`, when it is a key of `kind`.
key_protection protection_of_file(input_file& in, want kind) {
    key_block k;
    read_key_block(in, kind, k);
    return protection_of(k);
}

// Refuses a protected key that cannot be opened. An unsupported or too costly protection is refused before
// anything is derived, and before a missing passphrase is complained about: no passphrase would open it.
void require_openable(const std::string& path, const key_block& k, const std::string_view* passphrase) {
    if (!k.is_protected()) return;
    refuse_unusable(path, protection_of(k));
    if (passphrase == nullptr)
        throw error(error_kind::needs_passphrase, path,
                    "is protected by a passphrase; a passphrase is needed to use it");
}

// Decrypts a block under legacy PEM encryption in place (the cipher and IV are in its DEK-Info header);
// returns the length of the key's DER.
long open_legacy_block(const std::string& path, key_block& k, std::string_view passphrase) {
    EVP_CIPHER_INFO cipher{};
    if (PEM_get_EVP_CIPHER_INFO(k.pem.header, &cipher) != 1) throw_damaged(path);
    long len = k.pem.len;
    if (PEM_do_header(&cipher, k.pem.data, &len, give_passphrase, &passphrase) != 1) throw_wrong_passphrase(path);
    return len;
}

// The key of a block that holds its DER in the clear, `len` bytes, decoded as its label says; null when
// it does not decode, or when bytes follow the key's DER (they would be a second meaning of the file).
pkey_ptr decode_key_block(const key_block& k, long len) {
    const std::string_view label = k.label();
    const unsigned char* p = k.pem.data;
    const unsigned char* const end = k.pem.data + len;
    pkey_ptr key;
    if (label == "PUBLIC KEY")
        key.reset(d2i_PUBKEY(nullptr, &p, len));
    else if (label == "RSA PUBLIC KEY")
        key = decode_rsa_public_key(p, len);
    else if (label == "RSA PRIVATE KEY")
        key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    else if (label == "PRIVATE KEY")
        key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
    ERR_clear_error();
    if (label != "RSA PUBLIC KEY" && p != end) key.reset();
    return key;
}

// The key of a block that require_openable let through, opened with `passphrase` when it is protected.
pkey_ptr open_key_block(const std::string& path, key_block& k, const std::string_view* passphrase) {
    if (k.pkcs8_encrypted) return decrypt_pkcs8(path, k, *passphrase);
    const long len = k.legacy_encrypted ? open_legacy_block(path, k, *passphrase) : k.pem.len;
    pkey_ptr key = decode_key_block(k, len);
    // A wrong passphrase on the legacy form usually fails the padding check, and otherwise gives garbage.
    if (!key && k.legacy_encrypted) throw_wrong_passphrase(path);
    if (!key) throw_damaged(path);
    return key;
}

// Loads a key file. A protected private key is opened with `passphrase`, or refused when there is none.
pkey_ptr load_key_file(input_file& in, want kind, const std::string_view* passphrase = nullptr) {
    key_block k;
    read_key_block(in, kind, k);
    require_openable(in.path, k, passphrase);
    pkey_ptr key = open_key_block(in.path, k, passphrase);
    check_loaded_key(in.path, key.get(), k.is_private);
    return key;
}
pkey_ptr load_key_file(const std::string& path, want kind, const std::string_view* passphrase = nullptr) {
    input_file in = open_input(path);
    return load_key_file(in, kind, passphrase);
}

// True when the key in the file open as `in` is protected; refuses what no passphrase can open.
bool is_protected_file(input_file& in) {
    const key_protection p = protection_of_file(in, want::either);
    refuse_unusable(in.path, p);
    return p.kdf != key_kdf::none;
}

// An old public key, read before it is removed so that it can be put back as it was.
struct old_public_key {
    std::string text;
    unsigned mode = 0644;
};

// The public key file at `path`, if there is one that can be read back.
std::optional<old_public_key> keep_old_public_key(const std::string& path) {
    try {
        input_file in = open_input(path);
        struct stat st {};
        if (in.size > max_key_file_size || ::fstat(in.fd(), &st) != 0) return std::nullopt;
        old_public_key old{std::string(static_cast<std::size_t>(in.size), '\0'), st.st_mode & 07777u};
        old.text.resize(read_some(in, old.text.data(), old.text.size()));
        return old;
    } catch (const error&) {
        return std::nullopt;  // nothing there, or nothing to put back
    }
}

// Writes an old public key back under its name, when nothing has taken the name meanwhile. Best effort: the
// failure that made it necessary is the one to report.
void put_back(const std::string& path, const old_public_key& old) noexcept {
    try {
        atomic_output back(path, old.mode);
        back.write(old.text);
        if (::fchmod(back.fd(), static_cast<mode_t>(old.mode)) != 0) return;
        back.commit(false);
    } catch (...) {}
}

}  // namespace

// A public key must never stand beside a private key that does not match it: files encrypted for it could
// not be decrypted. So the old public key goes first, then the new private key is published, then the new
// public key. When the private key cannot be replaced, the old public key is written back, so both old
// files are as they were. A kill in between leaves at worst a private key without its public key (which can
// be made again from it).
void publish_pair(atomic_output& pri, atomic_output& pub, bool replace, const std::function<void()>& after_private) {
    std::optional<old_public_key> old_pub;
    if (replace) {
        old_pub = keep_old_public_key(pub.path);
        remove_durably(pub.path);
    }
    try {
        pri.commit(replace);
        if (after_private) after_private();
    } catch (...) {
        if (old_pub) put_back(pub.path, *old_pub);
        throw;
    }
    try {
        pub.commit(replace);
    } catch (...) {
        if (!replace) ::unlink(pri.path.c_str());  // it did not exist before: leave no half pair
        throw;
    }
}

key_file_names todays_key_file_names(const std::string& dir) { return key_file_names_on(std::time(nullptr), dir); }

key_file_names key_file_names_on(std::time_t when, const std::string& dir) {
    std::string date = local_date(when);  // both files carry the same date
    std::string prefix = dir.empty() ? "" : (dir.ends_with('/') ? dir : dir + "/");
    return {prefix + std::string(private_key_prefix) + date + std::string(key_file_suffix),
            prefix + std::string(public_key_prefix) + date + std::string(key_file_suffix)};
}

pkey_ptr generate_rsa_key() {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    unsigned int bits = rsa_bits;
    unsigned int exponent = rsa_exponent;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                           OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent), OSSL_PARAM_END};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &raw) <= 0)
        throw_openssl("cannot generate an RSA key pair");
    return pkey_ptr{raw};
}

void publish_new_pair(EVP_PKEY* key, std::string_view passphrase, atomic_output& pri, atomic_output& pub, bool replace,
                      const std::function<bool()>& keep_going) {
    std::string pri_pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pri_pem};
    publish_key_texts(pri_pem, public_key_pem(key), pri, pub, replace, keep_going);
}

void publish_key_texts(std::string_view pri_text, std::string_view pub_text, atomic_output& pri, atomic_output& pub,
                       bool replace, const std::function<bool()>& keep_going) {
    pri.write(pri_text);
    pub.write(pub_text);
    // Stopped before anything is published: the unfinished outputs go with the throw.
    if (keep_going && !keep_going()) throw_interrupted();
    publish_pair(pri, pub, replace);
}

std::optional<std::string> existing_key_file(const key_file_names& names) {
    for (const std::string* name : {&names.pri_filename, &names.pub_filename})
        if (path_exists(*name)) return *name;
    return std::nullopt;
}

key_file_names new_key_file_names(const std::string& dir, bool replace, std::optional<std::time_t> when) {
    check_path(dir);
    // The date is taken once, here: these names are the ones written and the ones returned.
    const key_file_names names = key_file_names_on(when ? *when : std::time(nullptr), dir);
    if (!replace) {
        if (const auto existing = existing_key_file(names))
            throw error::worded(error_kind::exists,
                                "today's key files already exist ({path}); replacing them would make files "
                                "encrypted for the old public key undecryptable",
                                *existing);
    } else {
        // The two files are renamed into place one after the other. A folder in the way of the public key
        // would fail the second rename after the first had already replaced the earlier private key, so
        // refuse before anything changes.
        for (const std::string* name : {&names.pri_filename, &names.pub_filename}) {
            struct stat st {};
            if (::stat(name->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw error::worded(error_kind::not_regular, "cannot write {path}: a folder of that name is in the way",
                                    *name);
        }
    }
    return names;
}

key_file_names generate_key_files(const std::string& dir, bool replace, std::string_view passphrase,
                                  std::optional<std::time_t> when, const std::function<bool()>& keep_going) {
    const key_file_names names = new_key_file_names(dir, replace, when);
    pkey_ptr key = generate_rsa_key();
    // The private key is written with owner-only access from its first byte; the public key is for others
    // to read, but never to write, whatever the umask.
    atomic_output pri(names.pri_filename, 0600);
    atomic_output pub(names.pub_filename, 0644);
    publish_new_pair(key.get(), passphrase, pri, pub, replace, keep_going);
    return names;
}

pkey_ptr load_public_key_file(const std::string& path) { return load_key_file(path, want::public_key); }

pkey_ptr load_private_key_file(const std::string& path) { return load_key_file(path, want::private_key); }

pkey_ptr load_private_key_file(const std::string& path, std::string_view passphrase) {
    return load_key_file(path, want::private_key, &passphrase);
}

key_protection key_file_protection(const std::string& path) {
    input_file in = open_input(path);
    return protection_of_file(in, want::either);
}

bool key_file_is_protected(const std::string& path) {
    input_file in = open_input(path);
    return is_protected_file(in);
}

bool key_file_is_protected(held_key_file& held) { return is_protected_file(held.file); }

std::optional<std::string> token_handle_uri(held_key_file& held) {
    std::string text = read_key_text(held.file);
    if (!looks_like_token_handle(text)) return std::nullopt;
    return token_uri_from_handle(text, held.path);
}

pkey_ptr load_private_key_file(held_key_file& held) { return load_key_file(held.file, want::private_key); }

pkey_ptr load_either_key_file(held_key_file& held, std::string_view passphrase) {
    return load_key_file(held.file, want::either, &passphrase);
}

pkey_ptr load_private_key_file(held_key_file& held, std::string_view passphrase) {
    return load_key_file(held.file, want::private_key, &passphrase);
}

pkey_ptr load_either_key_file(const std::string& path, std::string_view passphrase) {
    return load_key_file(path, want::either, &passphrase);
}

std::string public_key_pem(EVP_PKEY* key) {
    bio_ptr bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw_openssl("cannot encode the public key");
    return bio_contents(bio.get());
}

std::string key_fingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int der_len = i2d_PUBKEY(key, &der);
    if (der_len <= 0) throw_openssl("cannot encode the public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const int ok = EVP_Digest(der, static_cast<std::size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) throw_openssl("cannot compute the fingerprint");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digest_len; ++i) {
        if (i > 0 && i % 2 == 0) text += ' ';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

// The iteration count of varq's own protection. A build with the test switches (crypto/file_io.cpp) takes
// VARQ_TEST_KEY_ITERATIONS=N instead when it is set: the tests that only need some protected key then do not
// each pay for the full derivation, which the sanitizers make several times slower.
namespace {
int protection_iterations() {
#ifdef VARQ_TEST_SWITCHES
    if (const char* value = std::getenv("VARQ_TEST_KEY_ITERATIONS"); value != nullptr && *value != '\0')
        return std::max(1, std::atoi(value));
#endif
    return key_pbkdf2_iterations;
}
}  // namespace

std::string private_key_pem(EVP_PKEY* key, std::string_view passphrase) {
    bio_ptr bio{BIO_new(BIO_s_secmem())};
    if (!bio) throw_openssl("cannot encode the private key");
    if (passphrase.empty()) {
        if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw_openssl("cannot encode the private key");
        return bio_contents(bio.get());
    }
    pkcs8_ptr info{EVP_PKEY2PKCS8(key)};
    unsigned char salt[key_salt_size];
    if (!info || RAND_bytes(salt, sizeof salt) != 1) throw_openssl("cannot encode the private key");
    ossl_ptr<X509_ALGOR, X509_ALGOR_free> pbe{PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), protection_iterations(), salt,
                                                                   sizeof salt, nullptr, NID_hmacWithSHA256, nullptr)};
    if (!pbe) throw_openssl("cannot protect the private key");
    x509_sig_ptr sig{PKCS8_set0_pbe_ex(passphrase.data(), static_cast<int>(passphrase.size()), info.get(), pbe.get(),
                                       nullptr, nullptr)};
    if (!sig) throw_openssl("cannot protect the private key");
    (void)pbe.release();  // now owned by sig
    if (PEM_write_bio_PKCS8(bio.get(), sig.get()) != 1) throw_openssl("cannot encode the private key");
    return bio_contents(bio.get());
}

void write_private_key_file(const std::string& path, EVP_PKEY* key, std::string_view passphrase) {
    std::string pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pem};
    atomic_output out(path, 0600);
    out.write(pem);
    out.commit(true);
}

namespace {

[[noreturn]] void throw_cannot_open(const std::string& path, int err, const char* what) {
    throw error(err == ENOENT ? error_kind::not_found : error_kind::cannot_read, path,
                err == ENOENT ? "does not exist" : std::string(what) + std::strerror(err))
        .with_errno(err);
}

// The absolute path of the file a link at `path` names, or `path` itself when it is no link.
std::string file_itself(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw_cannot_open(path, errno, "cannot be followed: ");
    std::string target = real;
    std::free(real);
    return target;
}

}  // namespace

held_key_file hold_key_file(const std::string& path) {
    held_key_file held;
    held.path = path;
    held.file = open_input(path);
    // Through a link, the file it names is rewritten beside itself; replacing the link would leave the
    // real key as it was (unprotected, say) and put a copy in the link's place.
    held.file_path = file_itself(path);
    const std::size_t slash = held.file_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : held.file_path.substr(0, slash);
    const std::string name = held.file_path.substr(slash == std::string::npos ? 0 : slash + 1);
    held.folder = input_file(folder, ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    // A folder that may be searched but not listed is held all the same (only names in it are looked up).
    if (held.folder.fd() < 0 && errno == EACCES)
        held.folder = input_file(folder, ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), 0);
    if (held.folder.fd() < 0) throw_cannot_open(path, errno, "cannot be opened: ");
    // The name in the folder must be the file that was opened: the file's own name, not a link put in
    // its place meanwhile.
    struct stat opened {
    }, named{};
    if (::fstat(held.file.fd(), &opened) != 0 ||
        ::fstatat(held.folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        throw error(error_kind::cannot_read, path, "changed while it was being opened");
    return held;
}

key_file_warnings private_key_file_warnings(const held_key_file& held) {
    key_file_warnings w;
    input_file again(held.path, ::fcntl(held.file.fd(), F_DUPFD_CLOEXEC, 0), held.file.size);
    if (again.fd() < 0) return w;
    key_protection p;
    try {
        p = protection_of_file(again, want::private_key);
    } catch (const error&) {
        return w;  // no private key: loading says what it is
    }
    struct stat st {};
    w.readable_by_others = ::fstat(held.file.fd(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    if (p.kdf == key_kdf::legacy_pem)
        w.weak_protection = p.scheme + ", whose key is one round of MD5";
    else if (p.kdf == key_kdf::pkcs12)
        w.weak_protection = p.scheme + ", an old scheme";
    else if (p.kdf == key_kdf::pbkdf2 &&
             p.iterations < std::min<std::uint64_t>(weak_pbkdf2_iterations, protection_iterations()))
        w.weak_protection = p.scheme + ", fewer than " + std::to_string(weak_pbkdf2_iterations) + " iterations";
    return w;
}

std::uint64_t other_names(const held_key_file& held) {
    struct stat st {};
    return ::fstat(held.file.fd(), &st) == 0 && st.st_nlink > 1 ? st.st_nlink - 1 : 0;
}

std::string rewrite_private_key_file(held_key_file& held, EVP_PKEY* key, std::string_view passphrase,
                                     const std::function<bool()>& keep_going, struct stat* written) {
    struct stat st {};
    if (::fstat(held.file.fd(), &st) != 0) throw_cannot_open(held.path, errno, "cannot be read: ");
    std::string pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pem};
    if (keep_going && !keep_going()) throw_interrupted();
    atomic_output out(held.folder.fd(), held.file_path, 0600,
                      {st.st_dev, st.st_ino, "changed while its protection was being rewritten; nothing was written"});
    out.write(pem);
    if (keep_going && !keep_going()) throw_interrupted();
    // The new file is the old one's: a key rewritten by root for its owner must stay readable by the owner.
    struct stat made {};
    if (::fstat(out.fd(), &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
        ::fchown(out.fd(), st.st_uid, st.st_gid) != 0 && (errno != EPERM || ::geteuid() == 0)) {
        const int err = errno;
        throw error(error_kind::cannot_write, held.file_path,
                    std::string("cannot keep its owner: ") + std::strerror(err))
            .with_errno(err);
    }
    // Publishing gives the file a name and changes neither its inode, its size nor its modification time.
    if (written != nullptr && ::fstat(out.fd(), written) != 0)
        throw_cannot_open(held.file_path, errno, "cannot be read: ");
    out.commit(true);
    return held.file_path;
}

std::string rewrite_private_key_file(const std::string& path, std::string_view old_passphrase,
                                     std::string_view new_passphrase) {
    held_key_file held = hold_key_file(path);
    pkey_ptr key = load_private_key_file(held, old_passphrase);
    return rewrite_private_key_file(held, key.get(), new_passphrase);
}

}  // namespace varq
