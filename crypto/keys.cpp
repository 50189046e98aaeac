#include <varq/keys.h>

#include <varq/file_io.h>
#include <varq/format.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// PBKDF2 rounds beyond this are refused, so that a crafted key file cannot keep the program busy for hours.
constexpr long max_pbkdf2_iterations = 10'000'000;

[[noreturn]] void throw_wrong_passphrase(const std::string& path) {
    ERR_clear_error();
    throw wrong_passphrase_error(error_kind::wrong_passphrase, path, "wrong passphrase", ": ");
}

// The iteration count of a PBES2 key derivation with PBKDF2, or 0 for any other scheme.
long pbkdf2_iterations(const X509_SIG* sig) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    if (alg == nullptr || OBJ_obj2nid(alg->algorithm) != NID_pbes2) return 0;
    ossl_ptr<PBE2PARAM, PBE2PARAM_free> pbe2{
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))};
    if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return 0;
    ossl_ptr<PBKDF2PARAM, PBKDF2PARAM_free> kdf{
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter))};
    return kdf ? ASN1_INTEGER_get(kdf->iter) : 0;
}

// Opens an encrypted PKCS #8 block (EncryptedPrivateKeyInfo DER) with the passphrase.
pkey_ptr decrypt_pkcs8(const std::string& path, const pem_block& b, std::string_view passphrase) {
    const unsigned char* p = b.data;
    x509_sig_ptr sig{d2i_X509_SIG(nullptr, &p, b.len)};
    if (!sig) {
        ERR_clear_error();
        throw error(path, "holds a damaged key");
    }
    if (pbkdf2_iterations(sig.get()) > max_pbkdf2_iterations)
        throw error(path, "asks for an unreasonable number of key derivation rounds");
    const char* pass = passphrase.empty() ? "" : passphrase.data();
    pkcs8_ptr info{PKCS8_decrypt_ex(sig.get(), pass, static_cast<int>(passphrase.size()), nullptr, nullptr)};
    if (!info) throw_wrong_passphrase(path);
    pkey_ptr key{EVP_PKCS82PKEY(info.get())};
    ERR_clear_error();
    if (!key) throw error(path, "holds a damaged key");
    return key;
}

// Hands the passphrase to PEM_do_header, which asks through a callback (and wipes its copy).
extern "C" int give_passphrase(char* buf, int size, int, void* u) {
    const auto* pass = static_cast<const std::string_view*>(u);
    if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buf, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

// Loads a key file. With `protection` set, only reports whether the private key is protected and returns
// no key. A protected private key is opened with `passphrase`, or refused when there is none.
pkey_ptr load_key_file(const std::string& path, want kind, const std::string_view* passphrase = nullptr,
                       bool* protection = nullptr) {
    input_file in = open_input(path);
    if (in.size > max_key_file_size) throw error(path, "is too large to be a key file");
    std::string text(static_cast<std::size_t>(in.size), '\0');
    wipe_on_exit wipe_text{text};
    text.resize(read_some(in, text.data(), text.size()));

    bio_ptr bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    if (!bio) throw_openssl("cannot read " + quoted(path));
    // Read blocks raw, so that OpenSSL never decrypts, and so never asks for, a pass phrase.
    for (;;) {
        pem_block b;
        if (PEM_read_bio(bio.get(), &b.name, &b.header, &b.data, &b.len) != 1) {
            ERR_clear_error();
            throw error(path, "is not a PEM key file");
        }
        std::string_view label = b.name;
        bool encrypted = b.header != nullptr && std::strstr(b.header, "ENCRYPTED") != nullptr;
        bool is_private = label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY";
        bool is_public = label == "PUBLIC KEY" || label == "RSA PUBLIC KEY";
        if (!is_private && !is_public) {
            if (label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY") || label.ends_with("PARAMETERS"))
                throw error(path, "does not hold an RSA key");
            continue;  // e.g. a certificate or comment block before the key
        }
        if (kind == want::public_key && is_private)
            throw error(path, "holds a private key; choose the public key file");
        if (kind == want::private_key && is_public)
            throw error(path, "holds a public key; choose the private key file");
        const bool is_protected = encrypted || label == "ENCRYPTED PRIVATE KEY";
        if (protection != nullptr) {
            *protection = is_protected;
            return nullptr;
        }
        if (is_protected && passphrase == nullptr)
            throw error(path, "is protected by a passphrase; a passphrase is needed to use it");

        pkey_ptr key;
        long len = b.len;
        if (label == "ENCRYPTED PRIVATE KEY") {
            key = decrypt_pkcs8(path, b, *passphrase);
        } else if (encrypted) {
            // Legacy PEM encryption: the cipher and IV are in the DEK-Info header; decrypts in place.
            EVP_CIPHER_INFO cipher{};
            if (PEM_get_EVP_CIPHER_INFO(b.header, &cipher) != 1) {
                ERR_clear_error();
                throw error(path, "is protected with a cipher varq does not know");
            }
            std::string_view pass = *passphrase;
            if (PEM_do_header(&cipher, b.data, &len, give_passphrase, &pass) != 1) throw_wrong_passphrase(path);
        }
        const unsigned char* p = b.data;
        if (label == "PUBLIC KEY")
            key.reset(d2i_PUBKEY(nullptr, &p, len));
        else if (label == "RSA PUBLIC KEY")
            key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
        else if (label == "RSA PRIVATE KEY")
            key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
        else if (label == "PRIVATE KEY")
            key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
        ERR_clear_error();
        // A wrong passphrase on the legacy form usually fails the padding check, and otherwise gives garbage.
        if (!key && encrypted) throw_wrong_passphrase(path);
        if (!key) throw error(path, "holds a damaged key");
        if (!EVP_PKEY_is_a(key.get(), "RSA")) throw error(path, "does not hold an RSA key");
        if (is_private) {
            // Parts that do not belong together (a modulus that is not p times q, a wrong exponent) are
            // refused here rather than giving nonsense later.
            pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
            bool sound = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
            ERR_clear_error();
            if (!sound) throw error(path, "holds a damaged key");
        }
        return key;
    }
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

}  // namespace

key_file_names todays_key_file_names(const std::string& dir) { return key_file_names_on(std::time(nullptr), dir); }

key_file_names key_file_names_on(std::time_t when, const std::string& dir) {
    std::string date = local_date(when);  // both files carry the same date
    std::string prefix = dir.empty() ? "" : (dir.ends_with('/') ? dir : dir + "/");
    return {prefix + std::string(private_key_prefix) + date + std::string(key_file_suffix),
            prefix + std::string(public_key_prefix) + date + std::string(key_file_suffix)};
}

std::optional<std::string> existing_key_file(const key_file_names& names) {
    for (const std::string* name : {&names.pri_filename, &names.pub_filename})
        if (path_exists(*name)) return *name;
    return std::nullopt;
}

key_file_names generate_key_files(const std::string& dir, bool replace, std::string_view passphrase,
                                  std::optional<std::time_t> when) {
    check_path(dir);
    // The date is taken once, here: these names are the ones written and the ones returned.
    const key_file_names names = key_file_names_on(when ? *when : std::time(nullptr), dir);
    if (!replace) {
        if (const auto existing = existing_key_file(names))
            throw error("today's key files already exist (" + quoted(*existing) +
                        "); replacing them would make files encrypted for the old public key undecryptable");
    } else {
        // The two files are renamed into place one after the other. A folder in the way of the public key
        // would fail the second rename after the first had already replaced the earlier private key, so
        // refuse before anything changes.
        for (const std::string* name : {&names.pri_filename, &names.pub_filename}) {
            struct stat st {};
            if (::stat(name->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw error("cannot write " + quoted(*name) + ": a folder of that name is in the way");
        }
    }
    pkey_ptr key = generate_rsa_key();

    std::string pri_pem = private_key_pem(key.get(), passphrase);
    wipe_on_exit wipe_pem{pri_pem};
    bio_ptr pub_bio{BIO_new(BIO_s_mem())};
    if (!pub_bio || PEM_write_bio_PUBKEY(pub_bio.get(), key.get()) != 1) throw_openssl("cannot encode the public key");

    // The private key is written with owner-only access from its first byte.
    atomic_output pri(names.pri_filename, 0600);
    pri.write(pri_pem);
    atomic_output pub(names.pub_filename, 0666);
    pub.write(bio_contents(pub_bio.get()));
    // A public key must never stand beside a private key that does not match it: files encrypted for it
    // could not be decrypted. So the old public key goes first, then the new private key, then the new
    // public key; a kill in between leaves at worst a private key without its public key.
    if (replace) remove_durably(names.pub_filename);
    pri.commit(replace);
    try {
        pub.commit(replace);
    } catch (...) {
        if (!replace) ::unlink(names.pri_filename.c_str());  // it did not exist before: leave no half pair
        throw;
    }
    return names;
}

pkey_ptr load_public_key_file(const std::string& path) { return load_key_file(path, want::public_key); }

pkey_ptr load_private_key_file(const std::string& path) { return load_key_file(path, want::private_key); }

pkey_ptr load_private_key_file(const std::string& path, std::string_view passphrase) {
    return load_key_file(path, want::private_key, &passphrase);
}

bool key_file_is_protected(const std::string& path) {
    bool is_protected = false;
    load_key_file(path, want::either, nullptr, &is_protected);
    return is_protected;
}

pkey_ptr load_either_key_file(const std::string& path, std::string_view passphrase) {
    return load_key_file(path, want::either, &passphrase);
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
    ossl_ptr<X509_ALGOR, X509_ALGOR_free> pbe{PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), key_pbkdf2_iterations, salt,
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

std::string rewrite_private_key_file(const std::string& path, EVP_PKEY* key, std::string_view passphrase) {
    check_path(path);
    // Through a link, the file it names is rewritten beside itself; replacing the link would leave the
    // real key as it was (unprotected, say) and put a copy in the link's place.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            const int err = errno;
            throw error(err == ENOENT ? error_kind::not_found : error_kind::cannot_read, path,
                        std::string("cannot be followed: ") + std::strerror(err))
                .with_errno(err);
        }
        target = real;
        std::free(real);
    }
    if (::stat(target.c_str(), &st) != 0) {
        const int err = errno;
        throw error(err == ENOENT ? error_kind::not_found : error_kind::cannot_read, target,
                    err == ENOENT ? "does not exist" : std::string("cannot be read: ") + std::strerror(err))
            .with_errno(err);
    }
    std::string pem = private_key_pem(key, passphrase);
    wipe_on_exit wipe_pem{pem};
    atomic_output out(target, 0600);
    out.write(pem);
    // The new file is the old one's: a key rewritten by root for its owner must stay readable by the owner.
    struct stat made {};
    if (::fstat(out.fd, &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
        ::fchown(out.fd, st.st_uid, st.st_gid) != 0 && (errno != EPERM || ::geteuid() == 0)) {
        const int err = errno;
        throw error(error_kind::cannot_write, target, std::string("cannot keep its owner: ") + std::strerror(err))
            .with_errno(err);
    }
    out.commit(true);
    return target;
}

std::string rewrite_private_key_file(const std::string& path, std::string_view old_passphrase,
                                     std::string_view new_passphrase) {
    pkey_ptr key = load_private_key_file(path, old_passphrase);
    return rewrite_private_key_file(path, key.get(), new_passphrase);
}

}  // namespace varq
