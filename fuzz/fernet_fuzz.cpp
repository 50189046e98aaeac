// Fuzz target: Fernet token verification and decryption, and the encryption it must invert.
//
// The first input byte picks a mode; the rest is read as follows.
//   0  token                                   verified under a fixed key (the published vectors' key)
//   1  key (44 bytes), token                   verified under the key taken from the input
//   2  key (44), IV (16), timestamp (8),       encrypted under the input's key, then decrypted intact,
//      flip (2), stretch (1), content          with one character changed, and cut short
//   3  as 2, then encrypt step (2),            the same through the engine's inner controls: small steps
//      decrypt step (2), threads (1), content  and the second thread, which must give the same bytes
// Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes;
//  - a token that verifies is canonical: encrypting its plaintext again with its own key, IV and
//    timestamp gives the very same text (no second spelling of a token is accepted);
//  - a token round-trips to its content, and any changed character or missing tail is refused;
//  - the verifying pass that decrypting to a stream makes first (no AES but on the last block) passes
//    exactly the tokens that decrypt, with their length known or not, and copies every character it reads.
// "stretch" grows the content to just around one decoding step, so that the HMAC falls across a step
// boundary of the engine's own step size, which small inputs never reach.
#include <varq/fernet.h>
#include <varq/format.h>
#include <varq/ossl.h>
#include "base64url.h"
#include "fernet_engine.h"
#include "fuzz_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace varq;

constexpr std::string_view fixed_key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Token characters per decoding step in the default configuration.
constexpr std::size_t decode_step = default_token_chunk;
// Content sizes from here to 127 bytes on give tokens from a little under one decoding step to 2 to 54
// decoded bytes past it.
constexpr std::size_t stretch_base = decode_step / 4 * 3 - token_min_raw_size - 64;

using fuzz::reader;

// Whole-token forms over the streaming engine; `Run` calls it with a source and a sink.
template <typename Run>
std::optional<std::string> collect(std::string_view input, Run&& run) {
    std::string output;
    try {
        run(memory_source{input}, [&](std::string_view b) { output.append(b); });
    } catch (const error&) {
        return std::nullopt;
    }
    return output;
}

// The verifying pass must agree with decryption: it passes `token` exactly when `decrypts`.
void check_verify_agrees(std::string_view key, std::string_view token, bool decrypts) {
    for (const bool sized : {true, false}) {
        std::string copy;
        bool verified = true;
        try {
            const std::uint64_t n = fernet_verify_stream(
                key, memory_source{token}, sized ? token.size() : unknown_size,
                [&](std::string_view b) { copy.append(b); }, hooks{});
            FUZZ_CHECK(n == token.size() && copy == token);
        } catch (const error&) {
            verified = false;
        }
        FUZZ_CHECK(verified == decrypts);
    }
}

// Decrypts `token`, checking that the verifying pass agrees.
std::optional<std::string> try_decrypt(std::string_view key, std::string_view token) {
    std::optional<std::string> plain;
    try {
        plain = fernet_decrypt(key, token);
    } catch (const error&) {}
    check_verify_agrees(key, token, plain.has_value());
    return plain;
}

// A token that verified must be the one encryption makes from its own fields.
void check_canonical(std::string_view key, std::string_view token, const std::string& plain) {
    auto raw = base64url_decode(token);
    FUZZ_CHECK(raw && raw->size() >= token_min_raw_size);
    std::uint64_t timestamp = 0;
    for (std::size_t i = 0; i < timestamp_size; ++i)
        timestamp = (timestamp << 8) | static_cast<unsigned char>((*raw)[1 + i]);
    iv_bytes iv;
    std::memcpy(iv.data(), raw->data() + 1 + timestamp_size, iv_size);
    FUZZ_CHECK(fernet_encrypt(key, plain, iv, timestamp) == token);
}

void verify_mode(std::string_view key, std::string_view token) {
    if (auto plain = try_decrypt(key, token)) check_canonical(key, token, *plain);
}

bool is_symmetric_key(std::string_view key) {
    auto raw = base64url_decode(key);
    return key.size() == sem_key_text_size && raw && raw->size() == sem_key_raw_size;
}

struct round_trip {
    std::string_view key;
    iv_bytes iv{};
    std::uint64_t timestamp = 0;
    std::uint16_t flip = 0;
    std::uint8_t stretch = 0;

    explicit round_trip(reader& in) : key(in.take(sem_key_text_size)) {
        std::string_view iv_part = in.take(iv_size);
        std::memcpy(iv.data(), iv_part.data(), iv_part.size());
        timestamp = in.number(timestamp_size);
        flip = static_cast<std::uint16_t>(in.number(2));
        stretch = static_cast<std::uint8_t>(in.number(1));
    }

    std::string content(std::string_view rest) const {
        std::string c(rest);
        if (stretch & 0x80) c.resize(stretch_base + (stretch & 0x7f), static_cast<char>(stretch));
        return c;
    }

    // One character changed, counted from the start or (high bit set) from the end; nullopt if out of range.
    std::optional<std::string> changed(const std::string& token) const {
        std::size_t at = flip & 0x7fff;
        if (at >= token.size()) return std::nullopt;
        if (flip & 0x8000) at = token.size() - 1 - at;
        std::string t = token;
        std::size_t was = base64url_alphabet.find(t[at]);
        t[at] = was == std::string_view::npos
                    ? 'A'
                    : base64url_alphabet[(was + 1 + (flip >> 8) % 63) % base64url_alphabet.size()];
        return t;
    }

    // `decrypt` must give back the content, and refuse a changed or shortened token.
    template <typename Decrypt>
    void check_decryption(const std::string& token, const std::string& content, Decrypt&& decrypt) const {
        FUZZ_CHECK(decrypt(token) == content);
        if (auto t = changed(token)) FUZZ_CHECK(!decrypt(*t));
        FUZZ_CHECK(!decrypt(token.substr(0, token.size() - 4)));
    }
};

void round_trip_mode(reader in) {
    round_trip r(in);
    std::string content = r.content(in.rest);
    std::string token;
    try {
        token = fernet_encrypt(r.key, content, r.iv, r.timestamp);
    } catch (const error&) {
        FUZZ_CHECK(!is_symmetric_key(r.key));  // only a key that is not a symmetric key may stop encryption
        return;
    }
    FUZZ_CHECK(token.size() == base64_size(token_raw_size(content.size())));
    FUZZ_CHECK(token.front() == 'g');  // version 0x80
    r.check_decryption(token, content, [&](const std::string& t) { return try_decrypt(r.key, t); });
}

void engine_mode(reader in) {
    round_trip r(in);
    engine_options encrypt_options, decrypt_options;
    encrypt_options.chunk = static_cast<std::size_t>(in.number(2));
    decrypt_options.chunk = static_cast<std::size_t>(in.number(2));
    auto threads = static_cast<std::uint8_t>(in.number(1));
    encrypt_options.pipelined = (threads & 1) != 0;
    decrypt_options.pipelined = (threads & 2) != 0;
    std::string content = r.content(in.rest);
    if (!is_symmetric_key(r.key)) return;  // mode 2 covers refused keys

    hooks quiet;
    auto token = collect(content, [&](const byte_source& source, const byte_sink& sink) {
        fernet_encrypt_stream(r.key, r.iv, r.timestamp, source, content.size(), sink, quiet, encrypt_options);
    });
    FUZZ_CHECK(token && *token == fernet_encrypt(r.key, content, r.iv, r.timestamp));
    r.check_decryption(*token, content, [&](const std::string& t) {
        return collect(t, [&](const byte_source& source, const byte_sink& sink) {
            fernet_decrypt_stream(r.key, source, t.size(), sink, quiet, decrypt_options);
        });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    reader in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
    switch (data[0] % 4) {
    case 0: verify_mode(fixed_key, in.rest); break;
    case 1: {
        std::string_view key = in.take(sem_key_text_size);
        verify_mode(key, in.rest);
        break;
    }
    case 2: round_trip_mode(in); break;
    default: engine_mode(in); break;
    }
    return 0;
}
