// Inner controls of the token engine, for the tests and the benchmarks: how the work of one token is spread
// over threads and how large its steps are. Every choice gives the same bytes; the functions of
// token_engine.h use default_engine_options(). Also the engine's key parsing, which the file functions share.
#pragma once

#include <varq/format.h>
#include "token_engine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varq {

// Content steps are whole AES blocks and whole 3-byte base64 groups, so that each step's ciphertext
// encodes to text with nothing carried over when the steps line up.
inline constexpr std::size_t content_step_unit = 48;
static_assert(content_step_unit % block_size == 0 && content_step_unit % 3 == 0);
// Token steps are whole runs of the widest vector decoder (64 characters, 48 bytes), so that only the last
// step leaves characters to the scalar code.
inline constexpr std::size_t token_step_unit = 64;

// The engine's own step sizes. Content: small enough that a step's buffers stay in the processor's
// second-level cache. Token: likewise, in characters.
inline constexpr std::size_t default_content_chunk = content_step_unit * 2730;  // just under 128 KiB
inline constexpr std::size_t default_token_chunk = 1 << 17;
static_assert(default_content_chunk % content_step_unit == 0 && default_token_chunk % token_step_unit == 0);

struct engine_options {
    // Encrypting: reading and AES-CBC on the caller's thread; HMAC, base64url and the sink on a second one.
    // Decrypting: everything but the HMAC on the caller's thread, the HMAC on the second one. The hooks
    // (progress, cancel, console lines) and the byte source are only ever called on the caller's thread; the
    // sink is called one piece at a time, in order, and never after the engine has returned or thrown. False
    // runs every step on the caller's thread.
    bool pipelined = false;
    // Content bytes per step when encrypting; token characters per step when decrypting (rounded down to a
    // whole number of base64 groups). 0 means the engine's own size.
    std::size_t chunk = 0;
};

// Pipelined when the work is large enough to repay a thread and this process may run on two processors.
engine_options default_engine_options(std::uint64_t size);

void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out, const hooks& h,
                           const engine_options& options);
// `about` names the file the token is read from, which the failures of the token are about (their `path`).
void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h, const engine_options& options,
                           const std::string& about = {});

// Reads a token from `token` and checks it as fernet_decrypt_stream does (its length, version, HMAC, and the
// padding of its last block), decrypting nothing but that last block: a token that passes decrypts without
// an error. Every piece of text read is handed to `copy` before it is judged. Returns the token's length.
// `about` as for fernet_decrypt_stream above.
std::uint64_t fernet_verify_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                                   const byte_sink& copy, const hooks& h, const std::string& about = {});

// The decoded symmetric key: signing key, then encryption key. Wiped on destruction.
struct fernet_key {
    unsigned char raw[sem_key_raw_size];
    ~fernet_key();
    const unsigned char* signing() const { return raw; }
    const unsigned char* encryption() const { return raw + signing_key_size; }
};

// Decodes a symmetric key's text into `key`; throws error("not a valid symmetric key"), about the file
// `about` (or none), if it is not one.
void parse_key(std::string_view text, fernet_key& key, const std::string& about = {});

}  // namespace varq
