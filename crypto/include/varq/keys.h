// RSA key pairs and their PEM key files.
#pragma once

#include <varq/ossl.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

struct key_file_names {
    std::string pri_filename;
    std::string pub_filename;
};

// Today's key file names (local date), inside `dir` when it is not empty.
key_file_names todays_key_file_names(const std::string& dir = "");
// The key file names for the local date at `when`, inside `dir` when it is not empty.
key_file_names key_file_names_on(std::time_t when, const std::string& dir = "");

// The first of `names` (private key, then public key) that exists, if any: when one does, today's key
// files already exist, and making a pair would replace them.
std::optional<std::string> existing_key_file(const key_file_names& names);

// Makes a 2048-bit RSA pair and writes the private key (PKCS #1 PEM, mode 0600) and the public key
// (SubjectPublicKeyInfo PEM). Unless `replace` is set, fails when a key file of either name exists,
// so that an existing pair is never lost by accident. A non-empty `passphrase` writes the private key
// protected instead (see write_private_key_file). The names carry the local date at `when` (by default the
// moment of the call), taken once; they are returned as written, so that a caller never forms them again
// after midnight may have changed the date.
key_file_names generate_key_files(const std::string& dir = "", bool replace = false, std::string_view passphrase = {},
                                  std::optional<std::time_t> when = std::nullopt);

// Load PEM key files. Nothing ever prompts: without a passphrase, a protected private key is refused.
pkey_ptr load_public_key_file(const std::string& path);
pkey_ptr load_private_key_file(const std::string& path);

// Thrown when a protected private key does not open with the passphrase given, so that a caller can ask
// again: an error about the key file, "'{path}': wrong passphrase". Nothing has been written.
struct wrong_passphrase_error : error {
    using error::error;
};

// Loads a private key file that may be protected by a passphrase: encrypted PKCS #8 (any PBES2 cipher)
// or a legacy PKCS #1 PEM with "Proc-Type: 4,ENCRYPTED". An unprotected file loads as without one.
pkey_ptr load_private_key_file(const std::string& path, std::string_view passphrase);

// True when the key file at `path` holds a protected private key, so that a caller asks for a passphrase
// only when one is needed (false for a public key file). Throws `error` when the file is not a key file.
bool key_file_is_protected(const std::string& path);

// Loads a key file of either kind, public or private (opened with `passphrase` when it is protected).
pkey_ptr load_either_key_file(const std::string& path, std::string_view passphrase = {});

// The key's fingerprint: SHA-256 of the DER SubjectPublicKeyInfo of its public key (of the public half for
// a private key), as 64 lowercase hex digits in 16 groups of 4 separated by single spaces.
std::string key_fingerprint(EVP_PKEY* key);

// Encodes a private key as PEM. With an empty passphrase: unprotected PKCS #1 (the form key generation
// writes). Otherwise encrypted PKCS #8: PBES2 with PBKDF2-HMAC-SHA256 (600 000 iterations, fresh 16-byte
// salt) and AES-256-CBC. The result is a secret; the caller wipes it.
std::string private_key_pem(EVP_PKEY* key, std::string_view passphrase);

// Replaces the private key file at `path` with `key`, encoded by private_key_pem, atomically and with
// mode 0600.
void write_private_key_file(const std::string& path, EVP_PKEY* key, std::string_view passphrase);

// Replaces the existing private key file at `path` with `key`, encoded by private_key_pem: the file itself,
// so that when `path` is a symbolic link the file it names is rewritten, in that file's own folder, and the
// link stays as it is. Atomic, with mode 0600, and with the file's owner and group kept (always when run
// by root, otherwise as far as the system permits). Returns the path of the file rewritten: `path`, or
// the absolute path of the file that the link names.
std::string rewrite_private_key_file(const std::string& path, EVP_PKEY* key, std::string_view passphrase);

// Adds, changes or removes the protection of the private key file at `path`, as above. `old_passphrase`
// opens it when it is protected (ignored when it is not); an empty `new_passphrase` writes the unprotected
// PKCS #1 form. A wrong old passphrase writes nothing.
std::string rewrite_private_key_file(const std::string& path, std::string_view old_passphrase,
                                     std::string_view new_passphrase);

}  // namespace varq
