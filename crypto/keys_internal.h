// Key file helpers the core and its tests share: a fixed date for names, PEM encoding, plain writing.
#pragma once

#include <varq/keys.h>
#include "file_io_internal.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

// The key file names for the local date at `when`, inside `dir` when it is not empty.
key_file_names key_file_names_on(std::time_t when, const std::string& dir = "");

// Encodes a private key as PEM. With an empty passphrase: unprotected PKCS #1 (the form key generation
// writes). Otherwise encrypted PKCS #8: PBES2 with PBKDF2-HMAC-SHA256 (600 000 iterations, fresh 16-byte
// salt) and AES-256-CBC. The result is a secret; the caller wipes it.
std::string private_key_pem(EVP_PKEY* key, std::string_view passphrase);

// Replaces the private key file at `path` with `key`, encoded by private_key_pem, atomically and with
// mode 0600.
void write_private_key_file(const std::string& path, EVP_PKEY* key, std::string_view passphrase);

// A new RSA key pair of rsa_bits bits and exponent rsa_exponent.
pkey_ptr generate_rsa_key();

// Writes a new pair into the outputs `pri` (private_key_pem with `passphrase`) and `pub` (public_key_pem),
// made and not yet published, and publishes them as generate_key_files does: a public key never stands
// beside a private key that does not match it. Once `keep_going` says no before anything is published,
// nothing is and `work_stopped` is thrown.
void publish_new_pair(EVP_PKEY* key, std::string_view passphrase, atomic_output& pri, atomic_output& pub, bool replace,
                      const std::function<bool()>& keep_going);

// Publishes the outputs `pri` and `pub` of a new pair, written and not yet published: the old public key is
// removed first and put back when the private key cannot be published, so that a public key never stands
// beside a private key that does not match it. `after_private`, when given, runs right after the private key
// is published and counts as part of that step.
void publish_pair(atomic_output& pri, atomic_output& pub, bool replace,
                  const std::function<void()>& after_private = {});

// The text of a key file, from its start, at most max_key_file_size bytes; the caller wipes it.
std::string read_key_text(input_file& in);

// The same for a pair already in words: `pri_text` (a secret the caller wipes) and `pub_text`.
void publish_key_texts(std::string_view pri_text, std::string_view pub_text, atomic_output& pri, atomic_output& pub,
                       bool replace, const std::function<bool()>& keep_going);

// The key file names of the local date at `when` (by default now) in `dir`, checked as generate_key_files
// checks them before it makes a pair: neither exists unless `replace`, and no folder is in the way.
key_file_names new_key_file_names(const std::string& dir, bool replace, std::optional<std::time_t> when);

}  // namespace varq
