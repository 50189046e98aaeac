// Fixed values of the varq file formats. Nothing else in the project spells these numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varq {

// Program version, shown in the window title and the help text.
inline constexpr std::string_view version = "06-06-2023";

// RSA key pairs.
inline constexpr int rsa_bits = 2048;
inline constexpr unsigned rsa_exponent = 65537;

// Encrypted file: the wrapped symmetric key, then the Fernet token to the end of the file.
inline constexpr std::size_t wrapped_key_size = 256;  // RSA-OAEP ciphertext for a 2048-bit modulus

// Symmetric key: base64url text of 32 random bytes (signing key, then encryption key).
inline constexpr std::size_t sem_key_raw_size = 32;
inline constexpr std::size_t sem_key_text_size = 44;
inline constexpr std::size_t signing_key_size = 16;     // HMAC-SHA256 key, bytes 0..15
inline constexpr std::size_t encryption_key_size = 16;  // AES-128 key, bytes 16..31

// Fernet token (decoded): version | timestamp | IV | ciphertext | HMAC.
inline constexpr std::uint8_t token_version = 0x80;
inline constexpr std::size_t timestamp_size = 8;
inline constexpr std::size_t iv_size = 16;
inline constexpr std::size_t block_size = 16;
inline constexpr std::size_t hmac_size = 32;
inline constexpr std::size_t token_header_size = 1 + timestamp_size + iv_size;                 // 25
inline constexpr std::size_t token_min_raw_size = token_header_size + block_size + hmac_size;  // 73

// Output names are formed by appending, never by replacing.
inline constexpr std::string_view encrypted_suffix = ".varq";
inline constexpr std::string_view decrypted_suffix = ".clear";

// Key files: prefix + local date (YYYY-MM-DD) + suffix, in the chosen directory.
inline constexpr std::string_view private_key_prefix = "private_key_";
inline constexpr std::string_view public_key_prefix = "public_key_";
inline constexpr std::string_view key_file_suffix = ".pem";

// Passphrases: at most this many bytes. A passphrase file's first line is read whole once this many bytes and
// a "\r\n" have been read, or up to its first "\n" if that comes sooner.
inline constexpr std::size_t max_passphrase_size = 1023;
inline constexpr std::size_t passphrase_file_read_limit = max_passphrase_size + 2;

// A private key protected by a passphrase: encrypted PKCS #8, PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC.
inline constexpr int key_pbkdf2_iterations = 600000;
inline constexpr int key_salt_size = 16;

// Raw token bytes for `n` content bytes (PKCS #7 always adds 1 to 16 bytes).
constexpr std::uint64_t token_raw_size(std::uint64_t n) {
    return token_header_size + (n / block_size + 1) * block_size + hmac_size;
}
// The base64url alphabet (RFC 4648 section 5): character i stands for the 6-bit value i. Padding is "=".
inline constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(base64url_alphabet.size() == 64);

// Base64url characters (with padding) for `raw` bytes.
constexpr std::uint64_t base64_size(std::uint64_t raw) { return (raw + 2) / 3 * 4; }

static_assert(base64_size(sem_key_raw_size) == sem_key_text_size);
static_assert(base64_size(token_raw_size(0)) == 100);
static_assert(wrapped_key_size == rsa_bits / 8);

}  // namespace varq
