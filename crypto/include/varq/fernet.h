// The symmetric half: Fernet keys, and the tokens of files (the token engine itself is token_engine.h).
#pragma once

#include <varq/file_io.h>
#include <varq/hooks.h>
#include <varq/token_engine.h>

#include <string>
#include <string_view>

namespace varq {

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

}  // namespace varq
