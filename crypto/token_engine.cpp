#include "token_engine.h"

#include <varq/format.h>
#include <varq/ossl.h>
#include "base64url.h"
#include "fernet_engine.h"
#include "hooks_internal.h"
#include "ossl_internal.h"
#include "worker.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace varq {

namespace {

// Steps in flight between the two threads of a pipelined run.
constexpr std::size_t pipeline_depth = 4;
// Progress is reported at most once per this many bytes (and at the end).
constexpr std::uint64_t progress_step = 1 << 20;

// In the helpers below, `about` names the file a token is read from, which its failures are about; empty when
// encrypting.
mac_ctx_ptr new_hmac(const unsigned char* signing_key, const std::string& about) {
    mac_ptr mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    if (!mac) throw_openssl("HMAC is not available", error_kind::crypto_library, about);
    mac_ctx_ptr ctx{EVP_MAC_CTX_new(mac.get())};
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!ctx || EVP_MAC_init(ctx.get(), signing_key, signing_key_size, params) != 1)
        throw_openssl("cannot set up HMAC-SHA256", error_kind::crypto_library, about);
    return ctx;
}

void mac_update(EVP_MAC_CTX* ctx, const unsigned char* p, std::size_t n, const std::string& about) {
    if (n > 0 && EVP_MAC_update(ctx, p, n) != 1) throw_openssl("HMAC failed", error_kind::crypto_library, about);
}

cipher_ctx_ptr new_cipher(const unsigned char* key, const unsigned char* iv, bool encrypt, const std::string& about) {
    cipher_ctx_ptr ctx{EVP_CIPHER_CTX_new()};
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1)
        throw_openssl("cannot set up AES-128-CBC", error_kind::crypto_library, about);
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

// Encrypting, content arrives in steps of this many bytes. Small content gets buffers of its own size: a
// large buffer costs page faults and wiping for nothing. The size is only a hint; more content than announced
// is still read, in steps of this size. A stream of unknown length may be long: full steps, or the engine
// would crawl along in tiny ones.
std::size_t content_chunk(std::uint64_t total, const engine_options& options) {
    const std::size_t step = options.chunk > 0 ? options.chunk : default_content_chunk;
    if (total == unknown_size) return step;
    return std::min<std::uint64_t>(step, (total / content_step_unit + 1) * content_step_unit);
}

// Encrypting, a step's ciphertext: the blocks completed by its content (with up to 15 bytes left from the
// step before), and after the last piece the padded final block as well.
constexpr std::size_t cipher_room(std::size_t chunk) { return chunk + 2 * block_size; }

// Encrypting, the first token_header_size bytes of the body: version, timestamp and IV.
std::array<unsigned char, token_header_size> token_header(std::uint64_t timestamp, const iv_bytes& iv) {
    std::array<unsigned char, token_header_size> header{};
    header[0] = token_version;
    for (std::size_t i = 0; i < timestamp_size; ++i)
        header[1 + i] = static_cast<unsigned char>(timestamp >> (8 * (timestamp_size - 1 - i)));
    std::memcpy(header.data() + 1 + timestamp_size, iv.data(), iv_size);
    return header;
}

// Encrypting, one step's ciphertext, left by the caller's thread for the worker.
struct cipher_slot {
    std::unique_ptr<unsigned char[]> bytes;  // cipher_room(chunk) bytes
    std::size_t size = 0;
    bool last = false;  // the content has ended: the HMAC follows
};

// Encrypting, AES-128-CBC over the content, one piece after another; the last piece gets its padding.
struct content_cipher {
    content_cipher(const fernet_key& key, const iv_bytes& iv)
        : ctx_(new_cipher(key.encryption(), iv.data(), true, {})) {}

    // Encrypts the `n` bytes at `plain` into `out` (cipher_room(n) bytes); returns the ciphertext's length.
    std::size_t encrypt(const unsigned char* plain, std::size_t n, bool last, unsigned char* out) {
        int len = 0;
        if (n > 0 && EVP_EncryptUpdate(ctx_.get(), out, &len, plain, static_cast<int>(n)) != 1)
            throw_openssl("AES-128-CBC failed");
        if (last) {
            int final_len = 0;
            if (EVP_EncryptFinal_ex(ctx_.get(), out + len, &final_len) != 1) throw_openssl("AES-128-CBC failed");
            len += final_len;
        }
        return static_cast<std::size_t>(len);
    }

private:
    cipher_ctx_ptr ctx_;
};

// Encrypting, the token text: the HMAC runs over the header and the ciphertext, which are encoded as they
// come and passed to the sink, and after the last ciphertext the HMAC itself.
struct token_writer {
    // `most` is the largest ciphertext that put() will be given.
    token_writer(const fernet_key& key, std::size_t most, const byte_sink& out)
        : mac_(new_hmac(key.signing(), {})), text_out_(new char[text_encoder::room(most + hmac_size) + 4]), out_(out) {}

    void put_header(const std::array<unsigned char, token_header_size>& header) {
        mac_update(mac_.get(), header.data(), header.size(), {});
        out_(std::string_view(text_out_.get(), text_.put(header.data(), header.size(), text_out_.get())));
    }
    void put(const cipher_slot& s) {
        mac_update(mac_.get(), s.bytes.get(), s.size, {});
        std::size_t len = text_.put(s.bytes.get(), s.size, text_out_.get());
        if (s.last) len += put_tag(text_out_.get() + len);
        out_(std::string_view(text_out_.get(), len));
    }

private:
    // Writes the text of the HMAC, and of what little was carried, padded; returns its length.
    std::size_t put_tag(char* to) {
        unsigned char tag[hmac_size];
        std::size_t tag_len = 0;
        if (EVP_MAC_final(mac_.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != hmac_size)
            throw_openssl("HMAC failed");
        const std::size_t len = text_.put(tag, sizeof tag, to);
        return len + text_.finish(to + len);
    }

    mac_ctx_ptr mac_;
    text_encoder text_;
    std::unique_ptr<char[]> text_out_;
    const byte_sink& out_;
};

[[noreturn]] void damaged(const std::string& about, const std::string& why) {
    throw error::worded(error_kind::damaged, "the encrypted data is damaged: " + why, about);
}

// Bytes of a decoded token, in place.
struct byte_span {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Decrypting, the token text arrives in pieces of up to `chunk` characters. With a known size exactly that
// many must arrive; without one (a pipe) the text runs to the end of the source, and one character is read
// ahead so that the piece holding the padding is known to be the last one.
struct token_reader {
    const byte_source& token;
    std::uint64_t size;  // unknown_size when only the end of the source tells
    std::size_t chunk;
    const std::string& about;
    std::unique_ptr<char[]> chars{new char[chunk]};
    std::uint64_t done = 0;
    std::uint8_t ahead = 0;
    bool have_ahead = false;

    // Reads the next piece into `chars` and returns its length; `last` tells whether the token ends with it.
    std::size_t next(bool& last) {
        auto* buf = reinterpret_cast<std::uint8_t*>(chars.get());
        std::size_t got = 0;
        if (size != unknown_size) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
            got = token(buf, want);
            if (got != want)
                throw error::worded(error_kind::damaged, "the file changed or was cut short while it was being read",
                                    about);
            last = done + got == size;
        } else {
            if (have_ahead) buf[got++] = ahead;
            got += token(buf + got, chunk - got);
            have_ahead = got == chunk && token(&ahead, 1) == 1;
            last = !have_ahead;
            if (last && got % 4 != 0) damaged(about, "its length is not a whole number of base64 groups");
        }
        done += got;
        return got;
    }
};

// Decrypting, the newest hmac_size bytes seen are held back from the HMAC and the cipher: at the end of the
// token they are the HMAC itself.
struct held_back_tail {
    unsigned char bytes[hmac_size];
    std::size_t size = 0;

    // Puts the held-back bytes in front of the `n` new bytes at `piece` (which has hmac_size bytes of room
    // before it) and holds back the newest hmac_size bytes of the whole in turn; returns the rest, in place.
    byte_span put_in_front(unsigned char* piece, std::size_t n) {
        unsigned char* all = piece - size;
        std::memcpy(all, bytes, size);
        std::size_t all_len = size + n;
        std::size_t keep = std::min(all_len, hmac_size);
        std::memcpy(bytes, all + all_len - keep, keep);
        size = keep;
        return {all, all_len - keep};
    }
    bool full() const { return size == hmac_size; }
};

// Decrypting, the first token_header_size bytes of the body: version, timestamp and IV.
struct header_collector {
    unsigned char bytes[token_header_size];
    std::size_t size = 0;

    // Takes the header's bytes from the front of `body`, checking the version once it is whole; returns
    // what follows them.
    byte_span take(byte_span body, const std::string& about) {
        if (complete()) return body;
        std::size_t n = std::min(body.size, token_header_size - size);
        std::memcpy(bytes + size, body.data, n);
        size += n;
        if (complete() && bytes[0] != token_version) damaged(about, "it is not a Fernet token (unknown version)");
        return {body.data + n, body.size - n};
    }
    bool complete() const { return size == token_header_size; }
    const unsigned char* iv() const { return bytes + 1 + timestamp_size; }
};

// Decrypting, AES-128-CBC over the ciphertext, started once the header has given the IV. Content goes to
// the sink as soon as it is decrypted; the last block waits for finish(), which checks the padding.
struct body_cipher {
    // `most` is the largest piece of ciphertext that decrypt() will be given.
    body_cipher(const fernet_key& key, std::size_t most, const std::string& about)
        : key_(key), about_(about), plain_(most + block_size) {}

    void start(const unsigned char* iv) { ctx_ = new_cipher(key_.encryption(), iv, false, about_); }
    bool started() const { return ctx_ != nullptr; }
    void decrypt(byte_span cipher_text, const byte_sink& out) {
        if (cipher_text.size == 0) return;
        int len = 0;
        const int n = static_cast<int>(cipher_text.size);
        if (EVP_DecryptUpdate(ctx_.get(), plain_.data(), &len, cipher_text.data, n) != 1)
            throw_openssl("AES-128-CBC failed", error_kind::crypto_library, about_);
        length_ += cipher_text.size;
        pass_on(len, out);
    }
    void finish(const byte_sink& out) {
        int len = 0;
        if (EVP_DecryptFinal_ex(ctx_.get(), plain_.data(), &len) != 1) {
            ERR_clear_error();
            damaged(about_, "its padding is malformed");
        }
        pass_on(len, out);
    }
    // Ciphertext bytes decrypted so far.
    std::uint64_t length() const { return length_; }

private:
    void pass_on(int len, const byte_sink& out) {
        if (len > 0) out(std::string_view(reinterpret_cast<const char*>(plain_.data()), static_cast<std::size_t>(len)));
    }

    const fernet_key& key_;
    const std::string& about_;
    secret_buffer plain_;
    cipher_ctx_ptr ctx_;
    std::uint64_t length_ = 0;
};

// Decrypting or verifying, after the last piece: the token must hold every field, `cipher_length` bytes of
// ciphertext in whole blocks, and its HMAC must match.
void check_tag(EVP_MAC_CTX* mac, const header_collector& header, const held_back_tail& tail,
               std::uint64_t cipher_length, const std::string& about) {
    if (!header.complete() || !tail.full() || cipher_length < block_size) damaged(about, "it is too short");
    if (cipher_length % block_size != 0) damaged(about, "its ciphertext is not a whole number of blocks");
    unsigned char tag[hmac_size];
    std::size_t tag_len = 0;
    if (EVP_MAC_final(mac, tag, &tag_len, sizeof tag) != 1 || tag_len != hmac_size)
        throw_openssl("HMAC failed", error_kind::crypto_library, about);
    if (CRYPTO_memcmp(tag, tail.bytes, hmac_size) != 0)
        throw error::worded(error_kind::damaged,
                            "the encrypted data is damaged or was altered: its HMAC does not match", about);
}

// Decrypting, after the last piece: the checks of check_tag; only then is the last block's padding checked
// and its content passed on.
void finish_token(EVP_MAC_CTX* mac, const header_collector& header, const held_back_tail& tail, body_cipher& cipher,
                  const byte_sink& out, const std::string& about) {
    check_tag(mac, header, tail, cipher.length(), about);
    cipher.finish(out);
}

// Decrypting or verifying, before any work: a known token length must be whole base64 groups, enough for
// every field.
void check_token_size(std::uint64_t token_size, const std::string& about) {
    if (token_size == unknown_size) return;
    if (token_size % 4 != 0) damaged(about, "its length is not a whole number of base64 groups");
    if (token_size < base64_size(token_min_raw_size)) damaged(about, "it is too short");
}

// Verifying, the newest two blocks of ciphertext (at first the IV, then the IV and the first block): at the
// end, the last block and the one it is chained to, all that its padding needs.
struct last_two_blocks {
    unsigned char bytes[2 * block_size];
    std::size_t size = 0;

    void put(const unsigned char* p, std::size_t n) {
        const std::size_t keep = n >= sizeof bytes ? 0 : std::min(size, sizeof bytes - n);
        const std::size_t take = std::min(n, sizeof bytes);
        std::memmove(bytes, bytes + size - keep, keep);
        std::memcpy(bytes + keep, p + n - take, take);
        size = keep + take;
    }
};

// Verifying, after check_tag: the padding of the last block, which alone is decrypted (into nothing kept).
void check_padding(const fernet_key& key, const last_two_blocks& last, const std::string& about) {
    body_cipher cipher(key, block_size, about);
    cipher.start(last.bytes);
    cipher.decrypt({last.bytes + block_size, block_size}, [](std::string_view) {});
    cipher.finish([](std::string_view) {});
}

}  // namespace

fernet_key::~fernet_key() { OPENSSL_cleanse(raw, sizeof raw); }

void parse_key(std::string_view text, fernet_key& key, const std::string& about) {
    // Decode into a scratch area sized for the text, so that overlong input cannot overrun the key.
    unsigned char scratch[sem_key_text_size / 4 * 3];
    std::optional<std::size_t> n;
    if (text.size() == sem_key_text_size) n = base64url_decode(text.data(), text.size(), scratch);
    bool ok = n && *n == sem_key_raw_size;
    if (ok) std::memcpy(key.raw, scratch, sem_key_raw_size);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (!ok) throw error::worded(error_kind::damaged, "not a valid symmetric key", about);
}

std::size_t memory_source::operator()(std::uint8_t* buf, std::size_t n) {
    std::size_t take = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, take);
    pos += take;
    return take;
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
    parse_key(sem_key, key, {});
    const std::size_t chunk = content_chunk(total, options);
    token_writer writer(key, cipher_room(chunk), out);
    content_cipher cipher(key, iv);
    writer.put_header(token_header(timestamp, iv));

    // One step: the caller reads a piece of content and encrypts it into a slot; the worker adds the slot's
    // ciphertext to the HMAC, encodes it (after the last piece, the HMAC too) and passes the text on. AES-CBC
    // is one chain and the slowest part, so the caller does little else.
    const std::size_t depth = options.pipelined ? pipeline_depth : 1;
    std::vector<cipher_slot> slots(depth);
    for (auto& s : slots) s.bytes.reset(new unsigned char[cipher_room(chunk)]);
    secret_buffer plain(chunk);
    ordered_worker worker([&](std::size_t item) { writer.put(slots[item % depth]); }, options.pipelined, h.thread);

    progress_reporter progress{h, total};
    progress.start();
    std::uint64_t done = 0;
    std::size_t items = 0;
    for (bool last = false; !last; ++items) {
        if (items >= depth) worker.wait_for(items - depth + 1);  // the slot's previous step has ended
        cipher_slot& s = slots[items % depth];
        const std::size_t n = content(plain.data(), chunk);
        last = n < chunk;
        s.size = cipher.encrypt(plain.data(), n, last, s.bytes.get());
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
                           const byte_sink& out, const hooks& h, const engine_options& options,
                           const std::string& about) {
    fernet_key key;
    parse_key(sem_key, key, about);
    check_token_size(token_size, about);
    // A token's known size is exact, so a small token gets buffers of its own size.
    const std::size_t step = options.chunk > 0 ? std::max<std::size_t>(4, options.chunk / 4 * 4) : default_token_chunk;
    const std::size_t chunk = token_size != unknown_size ? std::min<std::uint64_t>(step, token_size) : step;

    mac_ctx_ptr mac = new_hmac(key.signing(), about);

    // One step: the caller reads and decodes a piece of the token into a slot, behind the bytes held back
    // from the step before; the worker adds the slot's body (all but the newest hmac_size bytes, which may
    // be the HMAC) to the HMAC, while the caller decrypts the same body and passes the content on.
    struct slot {
        std::unique_ptr<unsigned char[]> raw;  // hmac_size bytes of room for the held-back bytes, then the piece
        byte_span body;
    };
    const std::size_t depth = options.pipelined ? pipeline_depth : 1;
    std::vector<slot> slots(depth);
    for (auto& s : slots) s.raw.reset(new unsigned char[hmac_size + chunk / 4 * 3]);
    token_reader reader{token, token_size, chunk, about};
    held_back_tail tail;
    header_collector header;
    body_cipher cipher(key, hmac_size + chunk / 4 * 3, about);

    auto authenticate = [&](std::size_t item) {
        const slot& s = slots[item % depth];
        mac_update(mac.get(), s.body.data, s.body.size, about);
    };
    ordered_worker worker(authenticate, options.pipelined, h.thread);

    progress_reporter progress{h, token_size};
    progress.start();
    std::size_t items = 0;
    for (bool last = false; !last; ++items) {
        if (items >= depth) worker.wait_for(items - depth + 1);  // the slot's previous step has ended
        slot& s = slots[items % depth];
        const std::size_t got = reader.next(last);
        unsigned char* piece = s.raw.get() + hmac_size;
        auto n = base64url_decode(reader.chars.get(), got, piece, last);
        if (!n) damaged(about, "it holds characters outside base64url or misplaced padding");
        if (last && *n == 0) damaged(about, "it is too short");

        s.body = tail.put_in_front(piece, *n);
        byte_span cipher_text = header.take(s.body, about);
        if (header.complete() && !cipher.started()) cipher.start(header.iv());
        worker.hand_over();
        cipher.decrypt(cipher_text, out);
        progress.advance(reader.done, last);
    }
    worker.wait_for(items);
    finish_token(mac.get(), header, tail, cipher, out, about);
}

std::uint64_t fernet_verify_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                                   const byte_sink& copy, const hooks& h, const std::string& about) {
    fernet_key key;
    parse_key(sem_key, key, about);
    check_token_size(token_size, about);
    const bool sized = token_size != unknown_size;
    const std::size_t chunk = sized ? std::min<std::uint64_t>(default_token_chunk, token_size) : default_token_chunk;

    mac_ctx_ptr mac = new_hmac(key.signing(), about);
    std::unique_ptr<unsigned char[]> raw(new unsigned char[hmac_size + chunk / 4 * 3]);
    token_reader reader{token, token_size, chunk, about};
    held_back_tail tail;
    header_collector header;
    last_two_blocks last_blocks;
    std::uint64_t cipher_length = 0;
    progress_reporter progress{h, token_size};
    progress.start();
    for (bool last = false; !last;) {
        const std::size_t got = reader.next(last);
        copy(std::string_view(reader.chars.get(), got));
        unsigned char* piece = raw.get() + hmac_size;
        auto n = base64url_decode(reader.chars.get(), got, piece, last);
        if (!n) damaged(about, "it holds characters outside base64url or misplaced padding");
        if (last && *n == 0) damaged(about, "it is too short");
        const byte_span body = tail.put_in_front(piece, *n);
        mac_update(mac.get(), body.data, body.size, about);
        const bool had_header = header.complete();
        const byte_span cipher_text = header.take(body, about);
        if (header.complete() && !had_header) last_blocks.put(header.iv(), iv_size);
        last_blocks.put(cipher_text.data, cipher_text.size);
        cipher_length += cipher_text.size;
        progress.advance(reader.done, last);
    }
    check_tag(mac.get(), header, tail, cipher_length, about);
    check_padding(key, last_blocks, about);
    return reader.done;
}

std::string fernet_encrypt(std::string_view sem_key, std::string_view content, const iv_bytes& iv,
                           std::uint64_t timestamp) {
    std::string token;
    token.reserve(base64_size(token_raw_size(content.size())));
    fernet_encrypt_stream(sem_key, iv, timestamp, memory_source{content}, content.size(),
                          [&](std::string_view b) { token.append(b); });
    return token;
}

std::string fernet_decrypt(std::string_view sem_key, std::string_view token) {
    std::string content;
    content.reserve(token.size() / 4 * 3);  // no reallocation leaves plaintext behind in freed memory
    try {
        fernet_decrypt_stream(sem_key, memory_source{token}, token.size(),
                              [&](std::string_view b) { content.append(b); });
    } catch (...) {
        wipe_on_exit::wipe(content);
        throw;
    }
    return content;
}

}  // namespace varq
