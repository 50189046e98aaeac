#include <varq/envelope.h>

#include <varq/fernet.h>
#include <varq/format.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

namespace varq {

namespace {

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

const std::string key_mismatch = "the private key does not match this file, or the file is damaged";

void require_rsa(EVP_PKEY* key, const char* which) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) throw error(std::string("the ") + which + " is not an RSA key");
}

void require_modulus(EVP_PKEY* key, const char* which) {
    if (int bits = EVP_PKEY_get_bits(key); bits != rsa_bits)
        throw error(std::string("the ") + which + " has a " + std::to_string(bits) +
                    "-bit modulus; varq files need a " + std::to_string(rsa_bits) + "-bit RSA key");
}

// A public key that wraps nothing away: with e = 1 the "wrapped" key is the symmetric key in the clear, and
// an even e is no RSA key at all. OpenSSL's check covers the modulus (odd, no small factors) and e.
void require_sound_public_key(EVP_PKEY* key) {
    bn_ptr e;
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
        ERR_clear_error();
        throw error("the public key is damaged: it has no public exponent");
    }
    e.reset(raw);
    if (!BN_is_odd(e.get()) || BN_cmp(e.get(), BN_value_one()) <= 0) {
        char* dec = BN_bn2dec(e.get());
        std::string shown = dec != nullptr && std::strlen(dec) <= 20 ? dec : "a value";
        OPENSSL_free(dec);
        throw error("the public key is weak: its exponent e = " + shown + " must be odd and at least 3");
    }
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        ERR_clear_error();
        throw error("the public key is weak or damaged: it fails the RSA public key check");
    }
}

// The wrapped key at the start of an encrypted file: as much of it as `in` holds.
std::string read_wrapped_key(input_file& in) {
    std::string wrapped(wrapped_key_size, '\0');
    wrapped.resize(read_some(in, wrapped.data(), wrapped_key_size));
    return wrapped;
}

pkey_ctx_ptr oaep_context(EVP_PKEY* key, bool encrypt) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        throw_openssl("cannot set up RSA-OAEP");
    return ctx;
}

}  // namespace

void check_public_key(EVP_PKEY* public_key) {
    require_rsa(public_key, "public key");
    require_modulus(public_key, "public key");
    require_sound_public_key(public_key);
}

std::string wrap_key(EVP_PKEY* public_key, std::string_view sem_key) {
    check_public_key(public_key);
    pkey_ctx_ptr ctx = oaep_context(public_key, true);
    auto* in = reinterpret_cast<const unsigned char*>(sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, sem_key.size()) <= 0) throw_openssl("RSA-OAEP failed");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, sem_key.size()) <= 0)
        throw_openssl("RSA-OAEP failed");
    out.resize(len);
    if (out.size() != wrapped_key_size) throw error("RSA-OAEP gave a wrapped key of unexpected size");
    return out;
}

std::string decrypt_file(EVP_PKEY* private_key, std::string_view enc_sem_key) {
    require_rsa(private_key, "private key");
    require_modulus(private_key, "private key");
    if (enc_sem_key.size() != static_cast<std::size_t>(EVP_PKEY_get_size(private_key))) throw error(key_mismatch);
    pkey_ctx_ptr ctx = oaep_context(private_key, false);
    auto* in = reinterpret_cast<const unsigned char*>(enc_sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, enc_sem_key.size()) <= 0) throw_openssl("RSA-OAEP failed");
    secret_buffer buf(len);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in, enc_sem_key.size()) <= 0) {
        ERR_clear_error();
        throw error(key_mismatch);
    }
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

std::string unwrap_file_key(EVP_PKEY* private_key, const input_file& in, std::string_view wrapped) {
    if (wrapped.size() < wrapped_key_size)
        throw error(in.path, "is too short to be an encrypted file (" + std::to_string(wrapped.size()) + " bytes)");
    return decrypt_file(private_key, wrapped);
}

std::string encrypt_to_file(EVP_PKEY* public_key, const std::string& source_file_name, const hooks& h) {
    check_path(source_file_name);
    if (!path_exists(source_file_name)) {
        say(h, "File not found");
        throw error(source_file_name, "does not exist");
    }
    // Everything that can be refused is refused before the work: a source that is not a regular file, a
    // weak public key, an output that is the source itself, a folder without room for the exact size.
    varq::input_file source = open_input(source_file_name);
    check_public_key(public_key);
    std::string output_file = source_file_name + std::string(encrypted_suffix);
    encrypt_to_path(public_key, source, source.size, output_file, h);
    say(h, "File encrypted and saved as " + output_file);
    return output_file;
}

bool encrypt_file(EVP_PKEY* public_key, const std::string& source_file_name, const hooks& h) {
    try {
        encrypt_to_file(public_key, source_file_name, h);
        return true;
    } catch (const std::exception& e) {
        say(h, std::string("Encryption failed: ") + e.what());
        return false;
    }
}

encrypted_input open_encrypted_file(const std::string& path) {
    encrypted_input in{{}, open_input(path)};
    in.enc_key_content = read_wrapped_key(in.file);
    return in;
}

void decrypt_to_clear(EVP_PKEY* private_key, encrypted_input& in, const hooks& h) {
    std::string sem_key = unwrap_file_key(private_key, in.file, in.enc_key_content);
    wipe_on_exit wipe_key{sem_key};
    Sem_decrypt_file(sem_key, in.file, in.file.path, h);
}

void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h) {
    encrypted_input in = open_encrypted_file(path);
    decrypt_to_clear(private_key, in, h);
}

void encrypt_stream(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const byte_sink& out, const hooks& h) {
    std::string sem_key = Sem_generate_key();
    wipe_on_exit wipe_key{sem_key};
    out(wrap_key(public_key, sem_key));
    Sem_encrypt_file(sem_key, in, size, out, h);
}

void decrypt_stream(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const byte_sink& out, const hooks& h) {
    std::string sem_key = unwrap_file_key(private_key, in, read_wrapped_key(in));
    wipe_on_exit wipe_key{sem_key};
    const std::uint64_t token_size = size == unknown_size ? unknown_size : size - wrapped_key_size;
    fernet_decrypt_stream(sem_key, file_source(in), token_size, out, h);
}

void encrypt_to_path(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h, bool replace) {
    atomic_output out(output_file, 0666, &in);
    if (size != unknown_size) out.need_room(wrapped_key_size + base64_size(token_raw_size(size)));
    publishing_hooks work(h);
    encrypt_stream(
        public_key, in, size, [&](std::string_view bytes) { out.write(bytes); }, work.h);
    work.confirm();
    out.commit(replace);
}

void decrypt_to_path(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h, bool replace) {
    atomic_output out(output_file, 0600, &in);
    if (size != unknown_size && size > wrapped_key_size)
        out.need_room(clear_size_bound(size - wrapped_key_size), false);
    publishing_hooks work(h);
    decrypt_stream(
        private_key, in, size, [&](std::string_view bytes) { out.write(bytes); }, work.h);
    work.confirm();
    out.commit(replace);
}

}  // namespace varq
