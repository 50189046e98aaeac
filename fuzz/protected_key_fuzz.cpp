// Fuzz target: opening protected private key files with a passphrase.
//
// The input is the passphrase, up to the first "\n", then the key file. Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes or leaks;
//  - no load takes more than a second of CPU time;
//  - a key whose protection would cost more to derive than the caps in format.h allow, or whose scheme varq
//    does not accept, is refused as too costly, unsupported or damaged before anything is derived: never
//    as a wrong passphrase, and within a fifth of a second of CPU time (the cost is judged here from the
//    parameters alone, by the rules format.h documents, independently of the loader);
//  - a key that opens is a 2048-bit RSA key whose fingerprint matches its public half (the modulus and
//    exponent alone), and the two halves wrap and unwrap a key together;
//  - the right passphrase opens what a wrong one does not: a protected key that opens with the input's
//    passphrase is refused as a wrong passphrase with any other, and needs one when given none; an
//    unprotected key opens the same with any passphrase.
// Slow inputs are findings too: run with libFuzzer's -timeout.
#include <varq/envelope.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "envelope_internal.h"
#include "fuzz_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <time.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace varq;

struct fixture {
    fuzz::scratch_dir dir;
    std::string path = dir.file("key.pem");
};

fixture& state() {
    static fixture f;
    return f;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time one load may take, and the part of it a refusal for cost may take: such a refusal must come before
// any derivation, which at the caps takes far longer.
constexpr double max_load_cpu_seconds = 1.0;
constexpr double max_refusal_cpu_seconds = 0.2;

// A load's result: the key, or the failure's kind, and the CPU time it took.
struct outcome {
    pkey_ptr key;
    std::optional<error_kind> kind;
    bool wrong_passphrase = false;
    double cpu_seconds = 0;
};

template <typename Load>
outcome attempt(Load&& load) {
    outcome o;
    const double start = thread_cpu_seconds();
    try {
        o.key = load();
        FUZZ_CHECK(o.key != nullptr);
    } catch (const error& e) {
        o.kind = e.kind;
        o.wrong_passphrase = e.kind == error_kind::wrong_passphrase;
    }
    o.cpu_seconds = thread_cpu_seconds() - start;
    return o;
}

// True when the load that gave `o` takes at most `bound` seconds of CPU time. CPU time, unlike libFuzzer's
// -timeout, hardly grows with the machine's load, but it is not free of noise (a virtual processor taken
// away mid-run is charged too): a load over the bound is timed once more, and the faster time counts.
template <typename Load>
bool fast_enough(const outcome& o, Load&& load, double bound) {
    double cpu = o.cpu_seconds;
    if (cpu > bound) cpu = std::min(cpu, attempt(load).cpu_seconds);
    if (cpu > bound)
        std::fprintf(stderr, "loading took %.2f s of CPU time, twice; at most %.2f s is allowed\n", cpu, bound);
    return cpu <= bound;
}

// ---- The cost of a key file's protection, read here independently of the loader ----

using bio_ptr = ossl_ptr<BIO, BIO_free_all>;
using sig_ptr = ossl_ptr<X509_SIG, X509_SIG_free>;

// An ASN.1 integer as an unsigned number; anything negative or beyond 64 bits counts as huge.
std::uint64_t big(const ASN1_INTEGER* v) {
    std::uint64_t n = 0;
    if (v == nullptr) return 0;
    if (ASN1_INTEGER_get_uint64(&n, v) != 1) {
        ERR_clear_error();
        return ~std::uint64_t{0};
    }
    return n;
}

template <typename T>
using asn1_ptr = std::unique_ptr<T, void (*)(T*)>;

// a * b, or the largest number when that overflows.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
}

// What the loader must do with a protection, judged from its parameters alone by the rules that format.h
// documents for its caps (and keys.h for the schemes accepted).
enum class verdict { may_open, too_costly, unsupported };

// The digest bytes of a PBKDF2 PRF and whether it runs on 128-byte hash blocks (SHA-384, SHA-512), or 0 for
// a PRF outside HMAC with SHA-1 and SHA-2.
std::pair<int, bool> prf_digest(int nid) {
    switch (nid) {
    case NID_hmacWithSHA1: return {20, false};
    case NID_hmacWithSHA224: return {28, false};
    case NID_hmacWithSHA256: return {32, false};
    case NID_hmacWithSHA384: return {48, true};
    case NID_hmacWithSHA512: return {64, true};
    case NID_hmacWithSHA512_224: return {28, true};
    case NID_hmacWithSHA512_256: return {32, true};
    default: return {0, false};
    }
}

// The key bytes of a PBES2 cipher varq accepts (AES, Camellia or 3DES in CBC mode), or 0.
int cipher_key_bytes(int nid) {
    switch (nid) {
    case NID_aes_128_cbc:
    case NID_camellia_128_cbc: return 16;
    case NID_aes_192_cbc:
    case NID_camellia_192_cbc:
    case NID_des_ede3_cbc: return 24;
    case NID_aes_256_cbc:
    case NID_camellia_256_cbc: return 32;
    default: return 0;
    }
}

verdict judge(const X509_SIG* sig) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    if (alg == nullptr) return verdict::may_open;
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC) {
        asn1_ptr<PBEPARAM> pbe{
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)), PBEPARAM_free};
        return pbe && big(pbe->iter) > max_pkcs12_iterations ? verdict::too_costly : verdict::may_open;
    }
    if (nid != NID_pbes2) return verdict::unsupported;  // PBES1, the other PKCS #12 ciphers, anything else
    asn1_ptr<PBE2PARAM> pbe2{
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free};
    if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr) return verdict::may_open;
    const int key_bytes = cipher_key_bytes(OBJ_obj2nid(pbe2->encryption->algorithm));
    const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    if (key_bytes == 0 || (kdf != NID_id_pbkdf2 && kdf != NID_id_scrypt)) return verdict::unsupported;
    if (kdf == NID_id_pbkdf2) {
        asn1_ptr<PBKDF2PARAM> params{
            static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)),
            PBKDF2PARAM_free};
        if (!params) return verdict::may_open;
        const auto [digest_bytes, wide] =
            prf_digest(params->prf != nullptr ? OBJ_obj2nid(params->prf->algorithm) : NID_hmacWithSHA1);
        if (digest_bytes == 0) return verdict::unsupported;
        const std::uint64_t blocks = static_cast<std::uint64_t>((key_bytes + digest_bytes - 1) / digest_bytes);
        const std::uint64_t work = times(times(big(params->iter), blocks), wide ? 2 : 1);
        return work > max_pbkdf2_work ? verdict::too_costly : verdict::may_open;
    }
    asn1_ptr<SCRYPT_PARAMS> params{
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)),
        SCRYPT_PARAMS_free};
    if (!params) return verdict::may_open;
    const std::uint64_t n = big(params->costParameter), r = big(params->blockSize),
                        p = big(params->parallelizationParameter);
    const std::uint64_t n_p_2 = n > ~std::uint64_t{0} - p - 2 ? ~std::uint64_t{0} : n + p + 2;
    const std::uint64_t memory = times(times(128, r), n_p_2);
    return times(times(n, r), p) > max_scrypt_work || memory > max_scrypt_memory ? verdict::too_costly
                                                                                 : verdict::may_open;
}

// The verdict on the first key block of `file` when it is encrypted PKCS #8.
verdict judge_file(std::string_view file) {
    bio_ptr bio{BIO_new_mem_buf(file.data(), static_cast<int>(file.size()))};
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            return verdict::may_open;
        }
        const std::string label = name;
        OPENSSL_free(name);
        OPENSSL_free(header);
        const bool key_block =
            label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY") || label.ends_with("PARAMETERS");
        verdict v = verdict::may_open;
        if (label == "ENCRYPTED PRIVATE KEY") {
            const unsigned char* p = data;
            sig_ptr sig{d2i_X509_SIG(nullptr, &p, len)};
            if (sig) v = judge(sig.get());
        }
        OPENSSL_free(data);
        ERR_clear_error();
        if (key_block) return v;
    }
}

// The public half of `key` made from its modulus and exponent alone.
pkey_ptr public_half(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1);
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1);
    ossl_ptr<BIGNUM, BN_free> hold_n{n}, hold_e{e};
    ossl_ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld{OSSL_PARAM_BLD_new()};
    FUZZ_CHECK(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
               OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1);
    ossl_ptr<OSSL_PARAM, OSSL_PARAM_free> params{OSSL_PARAM_BLD_to_param(bld.get())};
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* pub = nullptr;
    FUZZ_CHECK(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
               EVP_PKEY_fromdata(ctx.get(), &pub, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
    return pkey_ptr{pub};
}

std::string public_half_fingerprint(EVP_PKEY* key) {
    pkey_ptr pub = public_half(key);
    return key_fingerprint(pub.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fixture& f = state();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view pass = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    const std::string_view file = nl == std::string_view::npos ? input : input.substr(nl + 1);
    fuzz::write_whole(f.path, file);

    const auto open_with_pass = [&] { return load_private_key_file(f.path, pass); };
    outcome opened = attempt(open_with_pass);
    FUZZ_CHECK(fast_enough(opened, open_with_pass, max_load_cpu_seconds));
    // A protection beyond the caps, or of a scheme varq does not accept, is refused as such: before anything
    // is derived, so never as a wrong passphrase, and at once.
    if (const verdict v = judge_file(file); v != verdict::may_open) {
        FUZZ_CHECK(!opened.key);
        // Beyond the caps may also be out of the range varq accepts at all (an iteration count of 2^64), and
        // a file whose other parameters are damaged (an IV that is no byte string) may be refused as damaged.
        FUZZ_CHECK(opened.kind == error_kind::unsupported_protection || opened.kind == error_kind::damaged ||
                   (v == verdict::too_costly && opened.kind == error_kind::too_costly));
        FUZZ_CHECK(fast_enough(opened, open_with_pass, max_refusal_cpu_seconds));
    }
    if (!opened.key) return 0;

    // What opened is a key varq can use, and its public half is the one its fingerprint names.
    EVP_PKEY* key = opened.key.get();
    FUZZ_CHECK(EVP_PKEY_is_a(key, "RSA"));
    FUZZ_CHECK(EVP_PKEY_get_bits(key) == rsa_bits);
    FUZZ_CHECK(public_half_fingerprint(key) == key_fingerprint(key));
    pkey_ptr pub = public_half(key);
    const std::string sem_key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    try {
        FUZZ_CHECK(std::string_view(decrypt_file(key, wrap_key(check_public_key(pub.get()), sem_key))) == sem_key);
    } catch (const error& e) {
        std::fprintf(stderr, "an opened key cannot unwrap what its public half wrapped: %s\n", e.what());
        FUZZ_CHECK(false);
    }

    bool is_protected = false;
    try {
        is_protected = key_file_is_protected(f.path);
    } catch (const error&) {
        FUZZ_CHECK(false);  // it opened: it is a key file
    }
    std::string other(pass);
    if (other.empty())
        other = "x";
    else
        other.back() = static_cast<char>(other.back() ^ 1);
    // A wrong passphrase opens no protected key, and an unprotected one opens whatever the passphrase.
    const auto open_with_other = [&] { return load_private_key_file(f.path, other); };
    outcome with_other = attempt(open_with_other);
    FUZZ_CHECK(fast_enough(with_other, open_with_other, max_load_cpu_seconds));
    if (is_protected) {
        FUZZ_CHECK(!with_other.key && with_other.kind == error_kind::wrong_passphrase && with_other.wrong_passphrase);
        outcome with_none = attempt([&] { return load_private_key_file(f.path); });
        FUZZ_CHECK(!with_none.key && with_none.kind == error_kind::needs_passphrase);
    } else {
        FUZZ_CHECK(with_other.key && key_fingerprint(with_other.key.get()) == key_fingerprint(key));
    }
    return 0;
}
