/*
 * Makes symmetric keys and runs whole files through the Fernet token engine in both directions.
 * Encrypting pulls content from an open file and pushes the token to the caller's sink, under a
 * fresh IV and the current time. Decrypting writes to a `published_output`, which is published
 * only once the engine has returned without throwing. Both read from where the file stands.
 */
#include <varq/fernet.h>

#include <varq/format.h>
#include <varq/ossl.h>
#include "base64url.h"
#include "fernet_engine.h"
#include "fernet_internal.h"
#include "file_io_internal.h"
#include "ossl_internal.h"
#include "published_output.h"

#include <openssl/rand.h>

#include <ctime>

namespace varq {

secret_string Sem_generate_key() {
    unsigned char raw[sem_key_raw_size];
    // The generator OpenSSL keeps apart for secrets: its state never serves public values such as the IV.
    if (RAND_priv_bytes(raw, sizeof raw) != 1) throw_openssl("no secure random bytes");
    secret_string key(sem_key_text_size, '\0');
    base64url_encode(raw, sizeof raw, key.data());
    // A plain memset of a buffer about to go out of scope could be optimised away; this wipe is
    // not.
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

// The source holds a reference, so `in` must outlive it, and each read moves the file on.
byte_source file_source(input_file& in) {
    return [&in](std::uint8_t* buf, std::size_t n) { return read_some(in, buf, n); };
}

bool Sem_encrypt_file(std::string_view sem_key, const std::string& source_file_name, const byte_sink& out,
                      const hooks& h) {
    fernet_key key;
    parse_key(sem_key, key);  // a bad key fails before the file is touched
    check_path(source_file_name);
    if (!path_exists(source_file_name)) {
        say(h, "File not found");
        return false;
    }
    input_file source = open_input(source_file_name);
    Sem_encrypt_file(sem_key, source, out, h);
    return true;
}

void Sem_encrypt_file(std::string_view sem_key, input_file& source, const byte_sink& out, const hooks& h) {
    const std::uint64_t size = source.size;
    iv_bytes iv;
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw_openssl("no secure random bytes");
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::uint64_t read = 0;
    const byte_source from_file = file_source(source);
    fernet_encrypt_stream(
        sem_key, iv, now,
        [&](std::uint8_t* buf, std::size_t n) {
            std::size_t got = from_file(buf, n);
            read += got;
            return got;
        },
        size, out, h);
    // The sink has already had the token by now; this throw is what stops `encrypt_into_file`
    // before it publishes.
    if (size != unknown_size && read != size)
        throw error(error_kind::cannot_read, source.path, "changed while it was being read");
}

namespace {

// The largest content a token of `token_size` characters can hold: room to ask for before decrypting.
std::uint64_t clear_size_bound(std::uint64_t token_size) {
    // Content plus 1 to 16 bytes of padding, between a 25-byte header and a 32-byte HMAC.
    std::uint64_t raw = token_size / 4 * 3;
    // For 100 characters, raw is 75 and the bound 75 - 57 - 1 = 17. Base64 padding is not
    // deducted, so the bound may be slightly high. The comparison keeps the unsigned subtraction
    // from wrapping on short tokens.
    return raw > token_min_raw_size - block_size ? raw - (token_min_raw_size - block_size) - 1 : 0;
}

}  // namespace

// `decrypt` must throw on failure, since a normal return publishes whatever the sink received.
void decrypt_into_file(const input_file& in, std::uint64_t token_size, const std::string& output_file, const hooks& h,
                       bool replace, const std::function<void(const byte_sink& sink, const hooks& work)>& decrypt) {
    published_output out(output_file, 0600, in, h);
    if (token_size != unknown_size) out.file.need_room(clear_size_bound(token_size), false);
    decrypt(out.sink(), out.work.h);
    out.publish(replace);
}

void Sem_decrypt_file(std::string_view key, input_file& encrypted, const std::string& encrypted_file_name,
                      const hooks& h) {
    {
        // The engine takes the key's text, so this parsed copy serves only as a check and is wiped
        // when the block ends.
        fernet_key check;
        parse_key(key, check, encrypted_file_name);  // a bad key fails before any output exists
    }
    check_path(encrypted_file_name);
    // Counted from the current position because `decrypt_to_clear` has already read the wrapped
    // key.
    const std::uint64_t token_size = bytes_left(encrypted);
    const std::string decrypted_file_name = encrypted_file_name + std::string(decrypted_suffix);
    decrypt_into_file(encrypted, token_size, decrypted_file_name, h, true,
                      [&](const byte_sink& sink, const hooks& work) {
                          fernet_decrypt_stream(key, file_source(encrypted), token_size, sink, work,
                                                default_engine_options(token_size), encrypted_file_name);
                      });
    say(h, source_line(encrypted_file_name));
    say(h, decrypted_as_line(decrypted_file_name));
}

}  // namespace varq
