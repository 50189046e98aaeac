// The asymmetric half: wrapping symmetric keys with RSA-OAEP-SHA256, and the encrypted file.
#pragma once

#include <varq/fernet.h>
#include <varq/file_io.h>
#include <varq/hooks.h>
#include <varq/ossl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varq {

// Encrypts the file at `input_file` for the holder of the private key matching `public_key` and writes
// `input_file` + ".varq". Prints "File encrypted and saved as {output}" on success, or
// "Encryption failed: {reason}" (after "File not found" for a missing source) and returns false.
// Nothing is left at the output path on failure; an existing file there stays as it was.
[[nodiscard]] bool encrypt_file(EVP_PKEY* public_key, const std::string& input_file, const hooks& h = {});

// The same work with the failure thrown as error instead of printed; returns the output path.
// A missing source still prints "File not found" first.
std::string encrypt_to_file(EVP_PKEY* public_key, const std::string& input_file, const hooks& h = {});

// RSA-OAEP-SHA256 wrapping of a symmetric key. Refuses keys whose modulus is not 2048 bits and weak keys:
// the public exponent must be odd and at least 3, and the key must pass OpenSSL's public key check.
std::string wrap_key(EVP_PKEY* public_key, std::string_view sem_key);

// Unwraps the symmetric key from `enc_sem_key`; throws error when the key does not match, its modulus is not
// 2048 bits, or the bytes are damaged.
std::string decrypt_file(EVP_PKEY* private_key, std::string_view enc_sem_key);

// An encrypted file opened for decryption: its wrapped key read, positioned at the token.
struct encrypted_input {
    std::string enc_key_content;  // the first 256 bytes
    input_file token;             // the rest
};
// Opens `path` and reads its wrapped key; throws error when it cannot be read or is too short.
encrypted_input open_encrypted_file(const std::string& path);

// The whole way back: open, unwrap, verify, decrypt, write `path` + ".clear".
void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h = {});

// Streams: `in` is read from where it stands to its end, and may be a pipe. `size` is the number of bytes
// left to read when it is known (a regular file), otherwise unknown_size; memory use is flat either way.
// These print no console lines.

// Encrypts the content read from `in` and passes the encrypted file's bytes (the wrapped key, then the
// token) to `out` as they are made.
void encrypt_stream(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const byte_sink& out,
                    const hooks& h = {});
// Reads an encrypted file from `in`, unwraps its key and passes the content to `out`. The content reaches
// `out` before the token has verified: the caller holds it back until this returns, and drops it if this
// throws.
void decrypt_stream(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const byte_sink& out,
                    const hooks& h = {});

// The same, written to `output_file` like every other output: invisible until complete, then renamed into
// place (replacing what was there), and never partial. The decrypted file is created 0600; the encrypted
// one follows the umask.
void encrypt_to_path(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h = {});
void decrypt_to_path(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h = {});

}  // namespace varq
