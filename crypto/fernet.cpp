#include <varq/fernet.h>

#include <varq/base64url.h>
#include "fernet_engine.h"
#include <varq/format.h>
#include <varq/ossl.h>

#include <openssl/rand.h>

#include <ctime>
#include <unistd.h>

namespace varq {

std::string Sem_generate_key() {
    unsigned char raw[sem_key_raw_size];
    if (RAND_bytes(raw, sizeof raw) != 1) throw_openssl("no secure random bytes");
    std::string key(sem_key_text_size, '\0');
    base64url_encode(raw, sizeof raw, key.data());
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

bool Sem_encrypt_file(std::string_view sem_key, const std::string& file_name, const byte_sink& out, const hooks& h) {
    fernet_key key;
    parse_key(sem_key, key);  // a bad key fails before the file is touched
    check_path(file_name);
    if (!path_exists(file_name)) {
        say(h, "File not found");
        return false;
    }
    input_file in = open_input(file_name);
    Sem_encrypt_file(sem_key, in, out, h);
    return true;
}

void Sem_encrypt_file(std::string_view sem_key, input_file& in, const byte_sink& out, const hooks& h) {
    iv_bytes iv;
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw_openssl("no secure random bytes");
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::uint64_t read = 0;
    fernet_encrypt_stream(
        sem_key, iv, now,
        [&](std::uint8_t* buf, std::size_t n) {
            std::size_t got = read_some(in, buf, n);
            read += got;
            return got;
        },
        in.size, out, h);
    if (read != in.size) throw error(in.path, "changed while it was being read");
}

std::uint64_t clear_size_bound(std::uint64_t token_size) {
    // Content plus 1 to 16 bytes of padding, between a 25-byte header and a 32-byte HMAC.
    std::uint64_t raw = token_size / 4 * 3;
    return raw > token_min_raw_size - block_size ? raw - (token_min_raw_size - block_size) - 1 : 0;
}

void Sem_decrypt_file(std::string_view key, input_file& token, const std::string& file_name, const hooks& h) {
    {
        fernet_key check;
        parse_key(key, check);  // a bad key fails before any output exists
    }
    check_path(file_name);
    off_t at = ::lseek(token.fd, 0, SEEK_CUR);
    std::uint64_t token_size = at < 0 || static_cast<std::uint64_t>(at) > token.size ? 0 : token.size - static_cast<std::uint64_t>(at);
    std::string decrypted_file_name = file_name + std::string(decrypted_suffix);
    atomic_output out(decrypted_file_name, 0600, &token);
    out.need_room(clear_size_bound(token_size), false);
    fernet_decrypt_stream(
        key, [&](std::uint8_t* buf, std::size_t n) { return read_some(token, buf, n); }, token_size,
        [&](std::string_view b) { out.write(b); }, h);
    out.commit();
    say(h, "File '" + file_name + "'");
    say(h, "Successfully decrypted as '" + decrypted_file_name + "'");
}

}  // namespace varq
