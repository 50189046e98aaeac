#include "envelope.h"

#include "fernet.h"
#include "format.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <ctime>
#include <optional>

namespace varq {

namespace {

const std::string key_mismatch = "the private key does not match this file, or the file is damaged";

void require_rsa(EVP_PKEY* key, const char* which) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) throw error(std::string("the ") + which + " is not an RSA key");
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

std::string wrap_key(EVP_PKEY* public_key, std::string_view sem_key) {
    require_rsa(public_key, "public key");
    if (int bits = EVP_PKEY_get_bits(public_key); bits != rsa_bits)
        throw error("the public key has a " + std::to_string(bits) + "-bit modulus; varq files need a " +
                    std::to_string(rsa_bits) + "-bit RSA key");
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

std::string encrypt_to_file(EVP_PKEY* public_key, const std::string& input_file, const hooks& h) {
    std::string sem_key = Sem_generate_key();
    wipe_on_exit wipe_key{sem_key};
    std::string output_file = input_file + std::string(encrypted_suffix);

    // The output is created with the first bytes of the token, once the source is open and readable;
    // the wrapped key goes first.
    std::optional<atomic_output> out;
    auto sink = [&](std::string_view bytes) {
        if (!out) {
            std::string wrapped = wrap_key(public_key, sem_key);
            out.emplace(output_file, 0666);
            out->write(wrapped);
        }
        out->write(bytes);
    };
    if (!Sem_encrypt_file(sem_key, input_file, sink, h)) throw error("'" + input_file + "' does not exist");
    out->commit();
    say(h, "File encrypted and saved as " + output_file);
    return output_file;
}

bool encrypt_file(EVP_PKEY* public_key, const std::string& input_file, const hooks& h) {
    try {
        encrypt_to_file(public_key, input_file, h);
        return true;
    } catch (const std::exception& e) {
        say(h, std::string("Encryption failed: ") + e.what());
        return false;
    }
}

encrypted_input open_encrypted_file(const std::string& path) {
    encrypted_input in{std::string(wrapped_key_size, '\0'), open_input(path)};
    std::size_t got = read_some(in.token, in.enc_key_content.data(), wrapped_key_size);
    if (got < wrapped_key_size)
        throw error("'" + path + "' is too short to be an encrypted file (" + std::to_string(got) + " bytes)");
    return in;
}

void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h) {
    encrypted_input in = open_encrypted_file(path);
    std::string sem_key = decrypt_file(private_key, in.enc_key_content);
    wipe_on_exit wipe_key{sem_key};
    Sem_decrypt_file(sem_key, in.token, path, h);
}

void encrypt_stream(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const byte_sink& out,
                    const hooks& h) {
    std::string sem_key = Sem_generate_key();
    wipe_on_exit wipe_key{sem_key};
    out(wrap_key(public_key, sem_key));
    iv_bytes iv;
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw_openssl("no secure random bytes");
    std::uint64_t read = 0;
    fernet_encrypt_stream(
        sem_key, iv, static_cast<std::uint64_t>(std::time(nullptr)),
        [&](std::uint8_t* buf, std::size_t n) {
            std::size_t got = read_some(in, buf, n);
            read += got;
            return got;
        },
        size, out, h);
    if (size != unknown_size && read != size) throw error("'" + in.path + "' changed while it was being read");
}

void decrypt_stream(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const byte_sink& out,
                    const hooks& h) {
    std::string enc_key_content(wrapped_key_size, '\0');
    std::size_t got = read_some(in, enc_key_content.data(), wrapped_key_size);
    if (got < wrapped_key_size)
        throw error("'" + in.path + "' is too short to be an encrypted file (" + std::to_string(got) + " bytes)");
    std::string sem_key = decrypt_file(private_key, enc_key_content);
    wipe_on_exit wipe_key{sem_key};
    const std::uint64_t token_size = size == unknown_size ? unknown_size : size - wrapped_key_size;
    fernet_decrypt_stream(
        sem_key, [&](std::uint8_t* buf, std::size_t n) { return read_some(in, buf, n); }, token_size, out, h);
}

void encrypt_to_path(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h) {
    atomic_output out(output_file, 0666);
    encrypt_stream(public_key, in, size, [&](std::string_view bytes) { out.write(bytes); }, h);
    out.commit();
}

void decrypt_to_path(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h) {
    atomic_output out(output_file, 0600);
    decrypt_stream(private_key, in, size, [&](std::string_view bytes) { out.write(bytes); }, h);
    out.commit();
}

}  // namespace varq
