#include "keys.h"

#include "file_io.h"
#include "format.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace varq {

namespace {

using bio_ptr = ossl_ptr<BIO, BIO_free_all>;

// Key files are small; anything larger is not one.
constexpr std::size_t max_key_file_size = 1 << 20;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string todays_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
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

enum class want { public_key, private_key };

pkey_ptr load_key_file(const std::string& path, want kind) {
    input_file in = open_input(path);
    if (in.size > max_key_file_size) throw error(quoted(path) + " is too large to be a key file");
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
            throw error(quoted(path) + " is not a PEM key file");
        }
        std::string_view label = b.name;
        bool encrypted = b.header != nullptr && std::strstr(b.header, "ENCRYPTED") != nullptr;
        bool is_private = label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY";
        bool is_public = label == "PUBLIC KEY" || label == "RSA PUBLIC KEY";
        if (!is_private && !is_public) {
            if (label.ends_with("PRIVATE KEY") || label.ends_with("PUBLIC KEY") || label.ends_with("PARAMETERS"))
                throw error(quoted(path) + " does not hold an RSA key");
            continue;  // e.g. a certificate or comment block before the key
        }
        if (kind == want::public_key && is_private)
            throw error(quoted(path) + " holds a private key; choose the public key file");
        if (kind == want::private_key && is_public)
            throw error(quoted(path) + " holds a public key; choose the private key file");
        if (encrypted || label == "ENCRYPTED PRIVATE KEY")
            throw error(quoted(path) + " is protected by a pass phrase; varq needs an unprotected private key");

        const unsigned char* p = b.data;
        pkey_ptr key;
        if (label == "PUBLIC KEY")
            key.reset(d2i_PUBKEY(nullptr, &p, b.len));
        else if (label == "RSA PUBLIC KEY")
            key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, b.len));
        else if (label == "RSA PRIVATE KEY")
            key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, b.len));
        else
            key.reset(d2i_AutoPrivateKey(nullptr, &p, b.len));
        ERR_clear_error();
        if (!key) throw error(quoted(path) + " holds a damaged key");
        if (!EVP_PKEY_is_a(key.get(), "RSA")) throw error(quoted(path) + " does not hold an RSA key");
        if (kind == want::private_key) {
            // Parts that do not belong together (a modulus that is not p times q, a wrong exponent) are
            // refused here rather than giving nonsense later.
            pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
            bool sound = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
            ERR_clear_error();
            if (!sound) throw error(quoted(path) + " holds a damaged key");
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

key_file_names todays_key_file_names(const std::string& dir) {
    std::string date = todays_date();  // taken once: both files carry the same date
    std::string prefix = dir.empty() ? "" : (dir.ends_with('/') ? dir : dir + "/");
    return {prefix + std::string(private_key_prefix) + date + std::string(key_file_suffix),
            prefix + std::string(public_key_prefix) + date + std::string(key_file_suffix)};
}

key_file_names generate_key_files(const std::string& dir, bool replace) {
    check_path(dir);
    key_file_names names = todays_key_file_names(dir);
    if (!replace) {
        for (const std::string* name : {&names.pri_filename, &names.pub_filename})
            if (path_exists(*name))
                throw error("today's key files already exist (" + quoted(*name) +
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

    bio_ptr pri_bio{BIO_new(BIO_s_secmem())};
    if (!pri_bio || PEM_write_bio_PrivateKey_traditional(pri_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                         nullptr) != 1)
        throw_openssl("cannot encode the private key");
    std::string pri_pem = bio_contents(pri_bio.get());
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

}  // namespace varq
