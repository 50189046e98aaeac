// Inner controls of the token engine, for the tests and the benchmarks: how the work of one token is spread
// over threads and how large its steps are. Every choice gives the same bytes; the public functions of
// fernet.h use default_engine_options().
#pragma once

#include "fernet.h"

#include <cstddef>
#include <cstdint>

namespace varq {

// The engine's own step sizes. Content: a multiple of the AES block and of the 3-byte base64 group, small
// enough that a step's buffers stay in the processor's second-level cache. Token: a multiple of the
// 4-character base64 group and of the vector steps.
inline constexpr std::size_t default_content_chunk = 48 * 2730;  // just under 128 KiB
inline constexpr std::size_t default_token_chunk = 1 << 17;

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
void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h, const engine_options& options);

}  // namespace varq
