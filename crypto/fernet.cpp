#include "fernet.h"

#include "base64url.h"
#include "fernet_engine.h"
#include "format.h"
#include "ossl.h"
#include "worker.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace varq {

namespace {

static_assert(default_content_chunk % block_size == 0 && default_content_chunk % 3 == 0 &&
              default_token_chunk % 64 == 0);
// Steps in flight between the two threads of a pipelined run.
constexpr std::size_t pipeline_depth = 4;
// Progress is reported at most once per this many bytes (and at the end).
constexpr std::uint64_t progress_step = 1 << 20;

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

// Base64url text of a byte stream that arrives in pieces: up to two bytes wait for the next piece.
struct text_encoder {
    unsigned char carry[3];
    std::size_t carried = 0;

    // Characters that put() may write for a piece of `n` bytes.
    static constexpr std::size_t room(std::size_t n) { return base64_size(n + 2); }

    // Writes the text of every whole group so far to `out`; returns its length.
    std::size_t put(const unsigned char* p, std::size_t n, char* out) {
        std::size_t len = 0;
        if (carried > 0) {
            while (carried < 3 && n > 0) {
                carry[carried++] = *p++;
                --n;
            }
            if (carried < 3) return 0;
            base64url_encode(carry, 3, out);
            len = 4;
            carried = 0;
        }
        std::size_t whole = n / 3 * 3;
        base64url_encode(p, whole, out + len);
        len += whole / 3 * 4;
        for (std::size_t i = whole; i < n; ++i) carry[carried++] = p[i];
        return len;
    }

    // The last group, padded; returns its length (0 or 4).
    std::size_t finish(char* out) {
        if (carried == 0) return 0;
        base64url_encode(carry, carried, out);
        carried = 0;
        return 4;
    }
};

// Processors this process may run on.
int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// Reports progress at the start, every progress_step bytes and at the end.
struct progress_reporter {
    const hooks& h;
    std::uint64_t total;
    std::uint64_t reported = 0;

    void start() { report_progress(h, 0, total); }
    void advance(std::uint64_t done, bool last) {
        if (done - reported >= progress_step || (last && done != reported)) {
            reported = done;
            report_progress(h, done, total);
        }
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

engine_options default_engine_options(std::uint64_t size) {
    engine_options options;
    options.pipelined = size >= 2 * default_content_chunk && usable_processors() >= 2;
    return options;
}

void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out, const hooks& h) {
    fernet_encrypt_stream(sem_key, iv, timestamp, content, total, out, h, default_engine_options(total));
}

void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out, const hooks& h,
                           const engine_options& options) {
    fernet_key key;
    parse_key(sem_key, key);
    mac_ctx_ptr mac = new_hmac(key.signing());
    cipher_ctx_ptr cipher = new_cipher(key.encryption(), iv.data(), true);
    // Small content gets buffers of its own size: a large buffer costs page faults and wiping for nothing.
    // The size is only a hint; more content than announced is still read, in steps of this size.
    const std::size_t chunk = std::min<std::uint64_t>(options.chunk > 0 ? options.chunk : default_content_chunk,
                                                      (total / 48 + 1) * 48);

    unsigned char header[token_header_size];
    header[0] = token_version;
    for (std::size_t i = 0; i < timestamp_size; ++i)
        header[1 + i] = static_cast<unsigned char>(timestamp >> (8 * (timestamp_size - 1 - i)));
    std::memcpy(header + 1 + timestamp_size, iv.data(), iv_size);

    text_encoder text;
    mac_update(mac.get(), header, sizeof header);
    {
        char header_text[text_encoder::room(token_header_size)];
        std::size_t len = text.put(header, sizeof header, header_text);
        out(std::string_view(header_text, len));
    }

    // One step: the caller reads a piece of content and encrypts it into a slot; the worker adds the slot's
    // ciphertext to the HMAC, encodes it (after the last piece, the HMAC too) and passes the text on. AES-CBC
    // is one chain and the slowest part, so the caller does little else.
    struct slot {
        std::unique_ptr<unsigned char[]> cipher_text;
        std::size_t cipher_len = 0;
        bool last = false;
    };
    const std::size_t depth = options.pipelined ? pipeline_depth : 1;
    std::vector<slot> slots(depth);
    // A step's ciphertext: the blocks completed by its content (with up to 15 bytes left from the step
    // before), and after the last piece the padded final block as well.
    const std::size_t cipher_room = chunk + 2 * block_size;
    for (auto& s : slots) s.cipher_text.reset(new unsigned char[cipher_room]);
    std::unique_ptr<char[]> text_out(new char[text_encoder::room(cipher_room + hmac_size) + 4]);
    secret_buffer plain(chunk);

    auto encode = [&](std::size_t item) {
        const slot& s = slots[item % depth];
        mac_update(mac.get(), s.cipher_text.get(), s.cipher_len);
        std::size_t len = text.put(s.cipher_text.get(), s.cipher_len, text_out.get());
        if (s.last) {
            unsigned char tag[hmac_size];
            std::size_t tag_len = 0;
            if (EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != hmac_size)
                throw_openssl("HMAC failed");
            len += text.put(tag, sizeof tag, text_out.get() + len);
            len += text.finish(text_out.get() + len);
        }
        out(std::string_view(text_out.get(), len));
    };
    ordered_worker worker(encode, options.pipelined);

    progress_reporter progress{h, total};
    progress.start();
    std::uint64_t done = 0;
    std::size_t items = 0;
    for (bool last = false; !last; ++items) {
        if (items >= depth) worker.wait_for(items - depth + 1);  // the slot's previous step has ended
        slot& s = slots[items % depth];
        std::size_t n = content(plain.data(), chunk);
        last = n < chunk;
        int len = 0;
        if (n > 0 && EVP_EncryptUpdate(cipher.get(), s.cipher_text.get(), &len, plain.data(), static_cast<int>(n)) != 1)
            throw_openssl("AES-128-CBC failed");
        if (last) {
            int final_len = 0;
            if (EVP_EncryptFinal_ex(cipher.get(), s.cipher_text.get() + len, &final_len) != 1)
                throw_openssl("AES-128-CBC failed");
            len += final_len;
        }
        s.cipher_len = static_cast<std::size_t>(len);
        s.last = last;
        worker.hand_over();
        done += n;
        progress.advance(done, last);
    }
    worker.wait_for(items);
}

void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h) {
    fernet_decrypt_stream(sem_key, token, token_size, out, h, default_engine_options(token_size));
}

void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h, const engine_options& options) {
    fernet_key key;
    parse_key(sem_key, key);
    if (token_size % 4 != 0) damaged("its length is not a whole number of base64 groups");
    if (token_size < base64_size(token_min_raw_size)) damaged("it is too short");
    // The token's size is exact, so a small token gets buffers of its own size.
    const std::size_t chunk = std::min<std::uint64_t>(
        options.chunk > 0 ? std::max<std::size_t>(4, options.chunk / 4 * 4) : default_token_chunk, token_size);

    mac_ctx_ptr mac = new_hmac(key.signing());
    cipher_ctx_ptr cipher;

    // One step: the caller reads and decodes a piece of the token into a slot, behind the bytes held back
    // from the step before; the worker adds the slot's body (all but the newest hmac_size bytes, which may
    // be the HMAC) to the HMAC, while the caller decrypts the same body and passes the content on.
    struct slot {
        std::unique_ptr<unsigned char[]> raw;  // hmac_size bytes of room for the held-back bytes, then the piece
        const unsigned char* body = nullptr;
        std::size_t body_len = 0;
    };
    const std::size_t depth = options.pipelined ? pipeline_depth : 1;
    std::vector<slot> slots(depth);
    for (auto& s : slots) s.raw.reset(new unsigned char[hmac_size + chunk / 4 * 3]);
    std::unique_ptr<char[]> chars(new char[chunk]);
    secret_buffer plain(hmac_size + chunk / 4 * 3 + block_size);
    unsigned char header[token_header_size];
    std::size_t header_len = 0;
    unsigned char tail[hmac_size];  // the last bytes seen, held back: at the end they are the HMAC
    std::size_t tail_len = 0;
    std::uint64_t cipher_len = 0;

    auto authenticate = [&](std::size_t item) {
        const slot& s = slots[item % depth];
        mac_update(mac.get(), s.body, s.body_len);
    };
    ordered_worker worker(authenticate, options.pipelined);

    progress_reporter progress{h, token_size};
    progress.start();
    std::uint64_t done = 0;
    std::size_t items = 0;
    for (; done < token_size; ++items) {
        if (items >= depth) worker.wait_for(items - depth + 1);  // the slot's previous step has ended
        slot& s = slots[items % depth];
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, token_size - done));
        std::size_t got = token(reinterpret_cast<std::uint8_t*>(chars.get()), want);
        if (got != want) throw error("the file changed or was cut short while it was being read");
        done += got;
        const bool last = done == token_size;
        unsigned char* piece = s.raw.get() + hmac_size;
        auto n = base64url_decode(chars.get(), got, piece, last);
        if (!n) damaged("it holds characters outside base64url or misplaced padding");
        if (last && *n == 0) damaged("it is too short");

        // The held-back bytes go in front of the new ones; the newest hmac_size bytes are held back in turn.
        unsigned char* all = piece - tail_len;
        std::memcpy(all, tail, tail_len);
        std::size_t all_len = tail_len + *n;
        std::size_t keep = std::min(all_len, hmac_size);
        s.body = all;
        s.body_len = all_len - keep;
        std::memcpy(tail, all + s.body_len, keep);
        tail_len = keep;

        const unsigned char* p = s.body;
        std::size_t m = s.body_len;
        if (header_len < token_header_size) {
            std::size_t take = std::min(m, token_header_size - header_len);
            std::memcpy(header + header_len, p, take);
            header_len += take;
            p += take;
            m -= take;
            if (header_len == token_header_size) {
                if (header[0] != token_version) damaged("it is not a Fernet token (unknown version)");
                cipher = new_cipher(key.encryption(), header + 1 + timestamp_size, false);
            }
        }
        worker.hand_over();
        if (m > 0) {
            int len = 0;
            if (EVP_DecryptUpdate(cipher.get(), plain.data(), &len, p, static_cast<int>(m)) != 1)
                throw_openssl("AES-128-CBC failed");
            cipher_len += m;
            if (len > 0) out(std::string_view(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(len)));
        }
        progress.advance(done, last);
    }
    worker.wait_for(items);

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
    if (read != in.size) throw error("'" + in.path + "' changed while it was being read");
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
