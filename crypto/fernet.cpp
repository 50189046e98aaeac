#include "fernet.h"

#include "base64url.h"
#include "format.h"
#include "ossl.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <unistd.h>

namespace varq {

namespace {

// Plaintext bytes per step: a multiple of the AES block and of the 3-byte base64 group.
constexpr std::size_t content_chunk = 48 * 21845;  // just under 1 MiB
// Token characters per step: a multiple of the 4-character base64 group.
constexpr std::size_t token_chunk = 1 << 20;
static_assert(content_chunk % block_size == 0 && content_chunk % 3 == 0 && token_chunk % 4 == 0);

// The decoded symmetric key: signing key, then encryption key. Wiped on destruction.
struct fernet_key {
    unsigned char raw[sem_key_raw_size];
    ~fernet_key() { OPENSSL_cleanse(raw, sizeof raw); }
    const unsigned char* signing() const { return raw; }
    const unsigned char* encryption() const { return raw + signing_key_size; }
};

void parse_key(std::string_view text, fernet_key& key) {
    // Decode into a scratch area sized for the text, so that overlong input cannot overrun the key.
    unsigned char scratch[sem_key_text_size / 4 * 3];
    std::optional<std::size_t> n;
    if (text.size() == sem_key_text_size)
        n = base64url_decode(text.data(), text.size(), scratch);
    bool ok = n && *n == sem_key_raw_size;
    if (ok) std::memcpy(key.raw, scratch, sem_key_raw_size);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (!ok) throw error("not a valid symmetric key");
}

mac_ctx_ptr new_hmac(const unsigned char* signing_key) {
    mac_ptr mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    if (!mac) throw_openssl("HMAC is not available");
    mac_ctx_ptr ctx{EVP_MAC_CTX_new(mac.get())};
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!ctx || EVP_MAC_init(ctx.get(), signing_key, signing_key_size, params) != 1)
        throw_openssl("cannot set up HMAC-SHA256");
    return ctx;
}

void mac_update(EVP_MAC_CTX* ctx, const unsigned char* p, std::size_t n) {
    if (n > 0 && EVP_MAC_update(ctx, p, n) != 1) throw_openssl("HMAC failed");
}

cipher_ctx_ptr new_cipher(const unsigned char* key, const unsigned char* iv, bool encrypt) {
    cipher_ctx_ptr ctx{EVP_CIPHER_CTX_new()};
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1)
        throw_openssl("cannot set up AES-128-CBC");
    return ctx;
}

// Encodes a byte stream as base64url text in pieces, carrying up to two bytes between pieces.
struct base64_writer {
    const byte_sink& out;
    std::string text;
    unsigned char carry[3];
    std::size_t carried = 0;

    void put(const unsigned char* p, std::size_t n) {
        std::size_t len = 0;
        text.resize(base64_size(n + carried));
        if (carried > 0) {
            while (carried < 3 && n > 0) {
                carry[carried++] = *p++;
                --n;
            }
            if (carried < 3) return;
            base64url_encode(carry, 3, text.data());
            len = 4;
            carried = 0;
        }
        std::size_t whole = n / 3 * 3;
        base64url_encode(p, whole, text.data() + len);
        len += whole / 3 * 4;
        std::memcpy(carry, p + whole, n - whole);
        carried = n - whole;
        if (len > 0) out(std::string_view(text.data(), len));
    }

    void finish() {
        if (carried == 0) return;
        char last[4];
        base64url_encode(carry, carried, last);
        carried = 0;
        out(std::string_view(last, 4));
    }
};

[[noreturn]] void damaged(const std::string& why) { throw error("the encrypted data is damaged: " + why); }

}  // namespace

std::string Sem_generate_key() {
    unsigned char raw[sem_key_raw_size];
    if (RAND_bytes(raw, sizeof raw) != 1) throw_openssl("no secure random bytes");
    std::string key(sem_key_text_size, '\0');
    base64url_encode(raw, sizeof raw, key.data());
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out, const hooks& h) {
    fernet_key key;
    parse_key(sem_key, key);
    mac_ctx_ptr mac = new_hmac(key.signing());
    cipher_ctx_ptr cipher = new_cipher(key.encryption(), iv.data(), true);

    unsigned char header[token_header_size];
    header[0] = token_version;
    for (std::size_t i = 0; i < timestamp_size; ++i)
        header[1 + i] = static_cast<unsigned char>(timestamp >> (8 * (timestamp_size - 1 - i)));
    std::memcpy(header + 1 + timestamp_size, iv.data(), iv_size);

    base64_writer text{out, {}, {}, 0};
    mac_update(mac.get(), header, sizeof header);
    text.put(header, sizeof header);

    secret_buffer plain(content_chunk);
    std::string cipher_text(content_chunk + block_size, '\0');
    auto* ct = reinterpret_cast<unsigned char*>(cipher_text.data());
    std::uint64_t done = 0;
    report_progress(h, 0, total);
    for (;;) {
        std::size_t n = content(plain.data(), content_chunk);
        if (n == 0) break;
        int len = 0;
        if (EVP_EncryptUpdate(cipher.get(), ct, &len, plain.data(), static_cast<int>(n)) != 1)
            throw_openssl("AES-128-CBC failed");
        mac_update(mac.get(), ct, static_cast<std::size_t>(len));
        text.put(ct, static_cast<std::size_t>(len));
        done += n;
        report_progress(h, done, total);
        if (n < content_chunk) break;
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(cipher.get(), ct, &len) != 1) throw_openssl("AES-128-CBC failed");
    mac_update(mac.get(), ct, static_cast<std::size_t>(len));
    text.put(ct, static_cast<std::size_t>(len));

    unsigned char tag[hmac_size];
    std::size_t tag_len = 0;
    if (EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != hmac_size)
        throw_openssl("HMAC failed");
    text.put(tag, sizeof tag);
    text.finish();
}

void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h) {
    fernet_key key;
    parse_key(sem_key, key);
    if (token_size % 4 != 0) damaged("its length is not a whole number of base64 groups");
    if (token_size < base64_size(token_min_raw_size)) damaged("it is too short");

    mac_ctx_ptr mac = new_hmac(key.signing());
    cipher_ctx_ptr cipher;

    std::string chars(token_chunk, '\0');
    std::string raw(token_chunk / 4 * 3, '\0');
    secret_buffer plain(token_chunk / 4 * 3 + block_size);
    unsigned char header[token_header_size];
    std::size_t header_len = 0;
    unsigned char tail[hmac_size];  // the last bytes seen, held back: at the end they are the HMAC
    std::size_t tail_len = 0;
    std::uint64_t cipher_len = 0;

    // Takes decoded bytes that are known not to be the HMAC: the header first, then ciphertext.
    auto body = [&](const unsigned char* p, std::size_t n) {
        if (header_len < token_header_size) {
            std::size_t take = std::min(n, token_header_size - header_len);
            std::memcpy(header + header_len, p, take);
            header_len += take;
            p += take;
            n -= take;
            if (header_len < token_header_size) return;
            if (header[0] != token_version) damaged("it is not a Fernet token (unknown version)");
            mac_update(mac.get(), header, token_header_size);
            cipher = new_cipher(key.encryption(), header + 1 + timestamp_size, false);
        }
        if (n == 0) return;
        mac_update(mac.get(), p, n);
        int len = 0;
        if (EVP_DecryptUpdate(cipher.get(), plain.data(), &len, p, static_cast<int>(n)) != 1)
            throw_openssl("AES-128-CBC failed");
        cipher_len += n;
        if (len > 0) out(std::string_view(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(len)));
    };

    std::uint64_t done = 0;
    report_progress(h, 0, token_size);
    while (done < token_size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(token_chunk, token_size - done));
        std::size_t got = token(reinterpret_cast<std::uint8_t*>(chars.data()), want);
        if (got != want) throw error("the file changed or was cut short while it was being read");
        done += got;
        auto* r = reinterpret_cast<unsigned char*>(raw.data());
        auto n = base64url_decode(chars.data(), got, r, done == token_size);
        if (!n) damaged("it holds characters outside base64url or misplaced padding");
        if (done == token_size && *n == 0) damaged("it is too short");
        // Release the held-back bytes and all but the newest hmac_size bytes; hold those back.
        if (*n >= hmac_size) {
            body(tail, tail_len);
            body(r, *n - hmac_size);
            std::memcpy(tail, r + *n - hmac_size, hmac_size);
            tail_len = hmac_size;
        } else {
            unsigned char both[2 * hmac_size];
            std::memcpy(both, tail, tail_len);
            std::memcpy(both + tail_len, r, *n);
            std::size_t all = tail_len + *n;
            std::size_t keep = std::min(all, hmac_size);
            body(both, all - keep);
            std::memcpy(tail, both + all - keep, keep);
            tail_len = keep;
        }
        report_progress(h, done, token_size);
    }

    if (header_len < token_header_size || tail_len < hmac_size || cipher_len < block_size)
        damaged("it is too short");
    if (cipher_len % block_size != 0) damaged("its ciphertext is not a whole number of blocks");
    unsigned char tag[hmac_size];
    std::size_t tag_len = 0;
    if (EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != hmac_size)
        throw_openssl("HMAC failed");
    if (CRYPTO_memcmp(tag, tail, hmac_size) != 0)
        throw error("the encrypted data is damaged or was altered: its HMAC does not match");
    int len = 0;
    if (EVP_DecryptFinal_ex(cipher.get(), plain.data(), &len) != 1) {
        ERR_clear_error();
        damaged("its padding is malformed");
    }
    if (len > 0) out(std::string_view(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(len)));
}

std::string fernet_encrypt(std::string_view sem_key, std::string_view content, const iv_bytes& iv,
                           std::uint64_t timestamp) {
    std::string token;
    token.reserve(base64_size(token_raw_size(content.size())));
    std::size_t pos = 0;
    fernet_encrypt_stream(
        sem_key, iv, timestamp,
        [&](std::uint8_t* buf, std::size_t n) {
            std::size_t take = std::min(n, content.size() - pos);
            std::memcpy(buf, content.data() + pos, take);
            pos += take;
            return take;
        },
        content.size(), [&](std::string_view b) { token.append(b); });
    return token;
}

std::string fernet_decrypt(std::string_view sem_key, std::string_view token) {
    std::string content;
    content.reserve(token.size() / 4 * 3);  // no reallocation leaves plaintext behind in freed memory
    std::size_t pos = 0;
    try {
        fernet_decrypt_stream(
            sem_key,
            [&](std::uint8_t* buf, std::size_t n) {
                std::size_t take = std::min(n, token.size() - pos);
                std::memcpy(buf, token.data() + pos, take);
                pos += take;
                return take;
            },
            token.size(), [&](std::string_view b) { content.append(b); });
    } catch (...) {
        wipe_on_exit::wipe(content);
        throw;
    }
    return content;
}

bool Sem_encrypt_file(std::string_view sem_key, const std::string& file_name, const byte_sink& out, const hooks& h) {
    fernet_key key;
    parse_key(sem_key, key);  // a bad key fails before the file is touched
    if (!path_exists(file_name)) {
        say(h, "File not found");
        return false;
    }
    input_file in = open_input(file_name);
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
    if (read != in.size) throw error("'" + file_name + "' changed while it was being read");
    return true;
}

void Sem_decrypt_file(std::string_view key, input_file& token, const std::string& file_name, const hooks& h) {
    {
        fernet_key check;
        parse_key(key, check);  // a bad key fails before any output exists
    }
    off_t at = ::lseek(token.fd, 0, SEEK_CUR);
    std::uint64_t token_size = at < 0 || static_cast<std::uint64_t>(at) > token.size ? 0 : token.size - static_cast<std::uint64_t>(at);
    std::string decrypted_file_name = file_name + std::string(decrypted_suffix);
    atomic_output out(decrypted_file_name, 0600);
    fernet_decrypt_stream(
        key, [&](std::uint8_t* buf, std::size_t n) { return read_some(token, buf, n); }, token_size,
        [&](std::string_view b) { out.write(b); }, h);
    out.commit();
    say(h, "File '" + file_name + "'");
    say(h, "Successfully decrypted as '" + decrypted_file_name + "'");
}

}  // namespace varq
