// The symmetric half: Fernet keys, and the tokens of files (the token engine itself is token_engine.h).
#pragma once

#include <varq/file_io.h>
#include <varq/hooks.h>
#include <varq/ossl.h>

#include <string>
#include <string_view>

namespace varq {

// A fresh symmetric key: base64url text of 32 bytes from the secure random source (44 characters).
// Named as the program's documented interface names it; kept so on purpose.
secret_string Sem_generate_key();

// Streams the token of the content of the file `source_file_name` into `out`. Returns false, after the
// console line "File not found", when nothing exists there; throws error when the file cannot be read.
bool Sem_encrypt_file(std::string_view sem_key, const std::string& source_file_name, const byte_sink& out,
                      const hooks& h = {});

// The same for a source already open: streams the token of `source`'s content (from where it stands) into
// `out`, reading source.size bytes, or to the end when that is unknown_size. Throws error when the file
// cannot be read or, with a known size, changes size while it is read.
void Sem_encrypt_file(std::string_view sem_key, input_file& source, const byte_sink& out, const hooks& h = {});

// Verifies and decrypts the token read from `encrypted` (from where it stands to its end) and writes the
// content to `encrypted_file_name` + ".clear". Nothing appears at that path unless the whole token verified.
// Throws error on a bad key, a damaged token or a failed write.
void Sem_decrypt_file(std::string_view key, input_file& encrypted, const std::string& encrypted_file_name,
                      const hooks& h = {});

}  // namespace varq
