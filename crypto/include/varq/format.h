// Fixed values of the varq file formats. Nothing else in the project spells these numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varq {

// The date that versions the program's file formats and texts, shown in the window title and the help text.
// The release version is the build's (VARQ_RELEASE_VERSION, set in CMakeLists.txt).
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

// The key store: a folder of named keys, `identities/NAME.pem` (your private keys) and `recipients/NAME.pem`
// (other people's public keys). Its place, when none is given: $XDG_DATA_HOME/varq, else
// ~/.local/share/varq.
inline constexpr std::string_view store_identities_folder = "identities";
inline constexpr std::string_view store_recipients_folder = "recipients";
inline constexpr std::string_view store_folder_name = "varq";
// Beside a protected identity NAME.pem, its public key NAME.pub, read without the passphrase. No key file's
// name ends so, whatever the name, so the two never meet.
inline constexpr std::string_view identity_public_suffix = ".pub";
inline constexpr std::string_view default_data_home = ".local/share";
// A key's name: letters, digits, '.', '_', '-' and '@', not starting with '.', at most this many characters.
inline constexpr std::size_t max_key_name_size = 64;
// The folders of the store, and those it makes on the way to it, are the owner's alone.
inline constexpr unsigned store_folder_mode = 0700;

// A private key protected by a passphrase: encrypted PKCS #8, PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC.
inline constexpr int key_pbkdf2_iterations = 600000;
// Fewer PBKDF2 iterations than this on an existing key are weak enough to warn about (openssl's own default
// is 2048).
inline constexpr std::uint64_t weak_pbkdf2_iterations = 100000;
inline constexpr int key_salt_size = 16;
// The longest passphrase accepted, in bytes: OpenSSL's PEM_BUFSIZE, the most its legacy PEM form can take.
inline constexpr std::size_t max_passphrase_size = 1024;
// A passphrase file's first line is known once this many bytes have been read (the longest passphrase, "\r"
// and one more byte to notice a longer one), or its first "\n", whichever comes first.
inline constexpr std::size_t passphrase_file_read_limit = max_passphrase_size + 2;

// OpenSSL's secure heap (start_secure_heap): a power of two, far more than the secrets alive at once need (a
// private key's numbers and the temporaries of its generation, a few symmetric keys, passphrases of at most
// max_passphrase_size bytes), and small enough to lock under the usual RLIMIT_MEMLOCK of 8 MiB.
inline constexpr std::size_t secure_heap_size = std::size_t{1} << 20;
inline constexpr std::size_t secure_heap_min_block = 16;

// What the key derivation of a protected private key may cost, so that no key file can keep varq busy for
// more than about a second. A key that asks for more is refused before anything is derived. The work of each
// accepted scheme, as key_file_protection reports it:
//  - PBES2 with PBKDF2: iterations x the PRF blocks the cipher key takes (ceil(key bytes / digest bytes)),
//    each block counted twice for the PRFs built on SHA-384 or SHA-512, whose hash blocks are twice as long.
//    varq's own protection (600 000 iterations of HMAC-SHA256 for a 32-byte key) is 600 000.
inline constexpr std::uint64_t max_pbkdf2_work = 3'000'000;
//  - PBES2 with scrypt: N x r x p, and its memory, 128 x r x (N + p + 2) bytes, capped where the crypto
//    library caps it for key files. openssl pkcs8 -scrypt writes N = 16384, r = 8, p = 1: work 131 072, 16 MiB.
inline constexpr std::uint64_t max_scrypt_work = 1 << 20;
inline constexpr std::uint64_t max_scrypt_memory = 32 << 20;
//  - PKCS #12 PBE with SHA-1 and three-key 3DES: iterations (three hash chains of that length).
inline constexpr std::uint64_t max_pkcs12_iterations = 2'000'000;
//  - Legacy PEM encryption ("Proc-Type: 4,ENCRYPTED"): one MD5 round, fixed.
// Every number in an RSA key (modulus, exponents, primes) has at most rsa_bits bits, and the modulus exactly
// rsa_bits; that is checked before any test of the key's soundness, whose cost grows with their size.

// A token key handle (token_handle.h): the URI of a key on a PKCS#11 token between these lines, the whole
// file at most max_token_handle_size bytes.
inline constexpr std::string_view token_handle_begin = "-----BEGIN VARQ TOKEN KEY-----";
inline constexpr std::string_view token_handle_end = "-----END VARQ TOKEN KEY-----";
inline constexpr std::size_t max_token_handle_size = 4096;
// A key pair made on a token (token_keys.h) is labelled token_key_label unless its URI gives a label
// (object=), and gets a fresh random id of token_key_id_size bytes unless it gives one (id=).
inline constexpr std::string_view token_key_label = "varq";
inline constexpr std::size_t token_key_id_size = 16;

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
