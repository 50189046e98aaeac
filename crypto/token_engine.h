// The Fernet token engine (version 0x80, AES-128-CBC + HMAC-SHA256): a token is made from a stream of content,
// and content from a stream of token text, in steps, without holding either whole. Every way of turning
// content into a token goes through here.
#pragma once

#include <varq/file_io.h>
#include <varq/hooks.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varq {

using iv_bytes = std::array<std::uint8_t, 16>;

// A byte source over bytes held in memory, read from the start. It refers to `bytes`, which must outlive it.
struct memory_source {
    std::string_view bytes;
    std::size_t pos = 0;  // how many bytes have been read

    std::size_t operator()(std::uint8_t* buf, std::size_t n);
};

// Streams the token of `content` into `out`. `total` is the content size for progress, or unknown_size:
// then progress reports unknown_size as the total and the steps have the engine's full size.
void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out, const hooks& h = {});
// `token_size` is the token's length in characters; verification fails unless exactly that many arrive.
// With unknown_size the token is read to the end of `token`, however long it turns out to be.
// Plain content reaches `out` before the HMAC is checked: the caller keeps it back until this returns.
void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h = {});

// Whole-buffer forms, for tokens held in memory.
std::string fernet_encrypt(std::string_view sem_key, std::string_view content, const iv_bytes& iv,
                           std::uint64_t timestamp);
std::string fernet_decrypt(std::string_view sem_key, std::string_view token);

}  // namespace varq
