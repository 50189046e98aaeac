// The core's own helpers for reading inputs and sizing outputs, shared between its sources and not part of
// its interface.
#pragma once

#include <varq/file_io.h>
#include <varq/ossl.h>
#include <varq/token_engine.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varq {

// A byte source that reads `in` from where it stands.
byte_source file_source(input_file& in);

// The bytes of `in` from where it stands to its end as opened; unknown_size when its size is.
std::uint64_t bytes_left(const input_file& in);

// The largest content a token of `token_size` characters can hold: room to ask for before decrypting.
std::uint64_t clear_size_bound(std::uint64_t token_size);
// Asks `out` for that room, unless the token's size is unknown_size.
void need_room_for_clear(atomic_output& out, std::uint64_t token_size);

// Unwraps the symmetric key from the wrapped key read from the start of the encrypted file `in`: throws
// error, naming the file, when it held less than a whole wrapped key ("too short to be an encrypted file",
// error_kind::not_encrypted_file), and as decrypt_file does otherwise.
secret_string unwrap_file_key(EVP_PKEY* private_key, const input_file& in, std::string_view wrapped);

// Removes the file at `path`, if there is one, and makes the removal durable before returning.
void remove_durably(const std::string& path);

}  // namespace varq
