// Fuzz target: opening protected private key files with a passphrase.
//
// The input is the passphrase, up to the first "\n", then the key file. Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes or leaks;
//  - a key whose protection would cost more to derive than the loader's caps allow is refused before
//    anything is derived: not as a wrong passphrase, and within a small fraction of a second of CPU time;
//  - a key that opens is a 2048-bit RSA key whose fingerprint matches its public half (the modulus and
//    exponent alone), and the two halves wrap and unwrap a key together;
//  - the right passphrase opens what a wrong one does not: a protected key that opens with the input's
//    passphrase is refused as a wrong passphrase with any other, and needs one when given none; an
//    unprotected key opens the same with any passphrase.
// Slow inputs are findings too: run with libFuzzer's -timeout.
#include <varq/envelope.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "fuzz_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <time.h>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
        o.wrong_passphrase =
            e.kind == error_kind::wrong_passphrase || dynamic_cast<const wrong_passphrase_error*>(&e) != nullptr;
    }
    o.cpu_seconds = thread_cpu_seconds() - start;
    return o;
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

// The loader's caps on the cost of deriving a key from a passphrase.
struct cost_caps {
    std::uint64_t pbkdf2_iterations;
    std::uint64_t pbe_iterations;  // PKCS #12 PBE and PBES1
    std::uint64_t scrypt_memory;   // bytes: 128 * r * (N + p)
    std::uint64_t scrypt_work;     // N * r * p
};
constexpr cost_caps caps{10'000'000, 10'000'000, 64ull << 20, 1ull << 24};

template <typename T>
using asn1_ptr = std::unique_ptr<T, void (*)(T*)>;

// True when deriving the key of `sig` (its algorithm and parameters alone) would exceed the caps.
bool derivation_exceeds_caps(const X509_SIG* sig) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    if (alg == nullptr) return false;
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid != NID_pbes2) {
        // PBES1 and PKCS #12 PBE: a salt and an iteration count.
        asn1_ptr<PBEPARAM> pbe{
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)), PBEPARAM_free};
        return pbe && big(pbe->iter) > caps.pbe_iterations;
    }
    asn1_ptr<PBE2PARAM> pbe2{
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free};
    if (!pbe2 || pbe2->keyfunc == nullptr) return false;
    const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    if (kdf == NID_id_pbkdf2) {
        asn1_ptr<PBKDF2PARAM> params{
            static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)),
            PBKDF2PARAM_free};
        return params && big(params->iter) > caps.pbkdf2_iterations;
    }
    if (kdf == NID_id_scrypt) {
        asn1_ptr<SCRYPT_PARAMS> params{static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(
                                           ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)),
                                       SCRYPT_PARAMS_free};
        if (!params) return false;
        const std::uint64_t n = big(params->costParameter), r = big(params->blockSize),
                            p = big(params->parallelizationParameter);
        const auto times = [](std::uint64_t a, std::uint64_t b) {
            return b != 0 && a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
        };
        const std::uint64_t memory = times(times(128, r), n + p < n ? ~std::uint64_t{0} : n + p);
        return memory > caps.scrypt_memory || times(times(n, r), p) > caps.scrypt_work;
    }
    return false;
}

// True when the first key block of `file` is encrypted PKCS #8 whose key derivation exceeds the caps.
bool exceeds_cost_caps(std::string_view file) {
    bio_ptr bio{BIO_new_mem_buf(file.data(), static_cast<int>(file.size()))};
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            return false;
        }
        const std::string label = name;
        OPENSSL_free(name);
        OPENSSL_free(header);
        const bool key_block =
            label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY") || label.ends_with("PARAMETERS");
        bool over = false;
        if (label == "ENCRYPTED PRIVATE KEY") {
            const unsigned char* p = data;
            sig_ptr sig{d2i_X509_SIG(nullptr, &p, len)};
            if (sig) over = derivation_exceeds_caps(sig.get());
        }
        OPENSSL_free(data);
        ERR_clear_error();
        if (key_block) return over;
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

    outcome opened = attempt([&] { return load_private_key_file(f.path, pass); });
    if (exceeds_cost_caps(file)) {
        FUZZ_CHECK(!opened.key);
        FUZZ_CHECK(!opened.wrong_passphrase);
        FUZZ_CHECK(opened.cpu_seconds < 0.25);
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
        FUZZ_CHECK(decrypt_file(key, wrap_key(pub.get(), sem_key)) == sem_key);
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
    outcome with_other = attempt([&] { return load_private_key_file(f.path, other); });
    outcome with_none = attempt([&] { return load_private_key_file(f.path); });
    if (is_protected) {
        FUZZ_CHECK(!with_other.key && with_other.wrong_passphrase);
        FUZZ_CHECK(!with_none.key && !with_none.wrong_passphrase);
    } else {
        FUZZ_CHECK(with_other.key && key_fingerprint(with_other.key.get()) == key_fingerprint(key));
        FUZZ_CHECK(with_none.key && key_fingerprint(with_none.key.get()) == key_fingerprint(key));
    }
    return 0;
}
