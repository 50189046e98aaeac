// The symmetric half: Fernet keys and tokens (version 0x80, AES-128-CBC + HMAC-SHA256).
#pragma once

#include "file_io.h"
#include "hooks.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

// Where streamed bytes go.
using byte_sink = std::function<void(std::string_view bytes)>;
// Where streamed bytes come from: fills `buf` with `n` bytes, fewer only at the end; returns how many.
using byte_source = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

using iv_bytes = std::array<std::uint8_t, 16>;

// A fresh symmetric key: base64url text of 32 bytes from the secure random source (44 characters).
std::string Sem_generate_key();

// Streams the token of the file's content into `out`. Returns false, after the console line
// "File not found", when nothing exists at `file_name`; throws error when the file cannot be read.
bool Sem_encrypt_file(std::string_view sem_key, const std::string& file_name, const byte_sink& out,
                      const hooks& h = {});

// The same for a source already open: streams the token of `in`'s content (from where it stands) into `out`.
// Throws error when the file cannot be read or changes size while it is read.
void Sem_encrypt_file(std::string_view sem_key, input_file& in, const byte_sink& out, const hooks& h = {});

// The largest content a token of `token_size` characters can hold: room to ask for before decrypting.
std::uint64_t clear_size_bound(std::uint64_t token_size);

// Verifies and decrypts the token read from `token` (to its end) and writes the content to
// `file_name` + ".clear". Nothing appears at that path unless the whole token verified.
// Throws error on a bad key, a damaged token or a failed write.
void Sem_decrypt_file(std::string_view key, input_file& token, const std::string& file_name,
                      const hooks& h = {});

// The token engine, shared by every path above. `total` is the content size for progress.
void fernet_encrypt_stream(std::string_view sem_key, const iv_bytes& iv, std::uint64_t timestamp,
                           const byte_source& content, std::uint64_t total, const byte_sink& out,
                           const hooks& h = {});
// `token_size` is the token's length in characters; verification fails unless exactly that many arrive.
// Plain content reaches `out` before the HMAC is checked: the caller keeps it back until this returns.
void fernet_decrypt_stream(std::string_view sem_key, const byte_source& token, std::uint64_t token_size,
                           const byte_sink& out, const hooks& h = {});

// Whole-buffer forms, for tokens held in memory.
std::string fernet_encrypt(std::string_view sem_key, std::string_view content, const iv_bytes& iv,
                           std::uint64_t timestamp);
std::string fernet_decrypt(std::string_view sem_key, std::string_view token);

}  // namespace varq
