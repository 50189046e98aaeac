// RSA key pairs and their PEM key files.
#pragma once

#include <varq/file_io.h>
#include <varq/ossl.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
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

// The first of `names` (private key, then public key) that exists, if any: when one does, today's key
// files already exist, and making a pair would replace them.
std::optional<std::string> existing_key_file(const key_file_names& names);

// Makes a 2048-bit RSA pair and writes the private key (PKCS #1 PEM, mode 0600) and the public key
// (SubjectPublicKeyInfo PEM, mode 0644 at most). Unless `replace` is set, fails when a key file of either
// name exists, so that an existing pair is never lost by accident. A non-empty `passphrase` writes the
// private key protected instead: encrypted PKCS #8, PBES2 with PBKDF2-HMAC-SHA256 (600 000 iterations, fresh
// 16-byte salt) and AES-256-CBC. The names carry the local date at `when` (by
// default the moment of the call), taken once; they are returned as written, so that a caller never forms
// them again after midnight may have changed the date. Once `keep_going` says no before the pair is
// published, nothing is written and `work_stopped` (kind interrupted) is thrown; once publishing has begun the
// pair is finished. A failure leaves the files there were as they were.
key_file_names generate_key_files(const std::string& dir = "", bool replace = false, std::string_view passphrase = {},
                                  std::optional<std::time_t> when = std::nullopt,
                                  const std::function<bool()>& keep_going = {});

// A key file opened once and held open, so that what is loaded from it, checked about it and finally
// rewritten is the file that was opened, whatever happens to its name meanwhile.
struct held_key_file {
    std::string path;       // as given
    std::string file_path;  // the file itself: `path`, or the absolute path of the file a link names
    input_file file;        // the file, open for reading (messages name it by `path`)
    input_file folder;      // the folder it lies in, open (not read: held for rewriting the file in place)
};

// Opens the key file at `path`: through a link, the file it names, whose folder is held as well. Throws
// error when it cannot be opened or is not a regular file.
held_key_file hold_key_file(const std::string& path);

// What a user should hear about a private key file before using it (nothing about a public key file).
struct key_file_warnings {
    bool readable_by_others = false;  // group or others may read it (mode 0644 after a copy, say)
    std::string weak_protection;      // how its protection is weak ("legacy PEM encryption: one MD5 round"), or empty
};
key_file_warnings private_key_file_warnings(const held_key_file& held);

// The URI of the key on a token that the held file names, when it is a token key handle (token_handle.h);
// nullopt for any other file. The loaders below refuse a handle (kind not_key_file): a key on a token is
// used through a token_session (token.h).
std::optional<std::string> token_handle_uri(held_key_file& held);

// Load PEM key files. Nothing ever prompts: without a passphrase, a protected private key is refused.
// Only RSA keys with a modulus of exactly rsa_bits are loaded; the size of every number in the key is
// checked before anything costly (a private key's pairwise check tests its primes).
pkey_ptr load_public_key_file(const std::string& path);
pkey_ptr load_private_key_file(const std::string& path);

// Loads a private key file that may be protected by a passphrase: encrypted PKCS #8 or a legacy PKCS #1 PEM
// with "Proc-Type: 4,ENCRYPTED" (see key_protection for the schemes accepted). An unprotected file loads as
// without one. A passphrase that does not open the key is an error of kind error_kind::wrong_passphrase
// about the key file, "'PATH': wrong passphrase": the only failure after which asking again can help.
pkey_ptr load_private_key_file(const std::string& path, std::string_view passphrase);

// How the private key in a key file is protected: the key derivation its passphrase goes through.
enum class key_kdf {
    none,         // not protected (or a public key)
    legacy_pem,   // "Proc-Type: 4,ENCRYPTED": one MD5 round (EVP_BytesToKey); AES, Camellia or 3DES in CBC mode
    pbkdf2,       // PKCS #8 PBES2 with PBKDF2 (HMAC-SHA-1 or SHA-2); AES, Camellia or 3DES in CBC mode
    scrypt,       // PKCS #8 PBES2 with scrypt; the same ciphers
    pkcs12,       // PKCS #8 with PKCS #12 PBE, SHA-1 and three-key 3DES
    unsupported,  // anything else: PBES1 (DES, RC2), other PKCS #12 ciphers, MD5 or unknown PRFs, odd values
};

// A key file's protection as it stands in the file, read without deriving anything.
struct key_protection {
    key_kdf kdf = key_kdf::none;
    std::string scheme;            // in words, for messages: "PBES2 with scrypt and AES-256-CBC"
    std::uint64_t iterations = 0;  // PBKDF2 or PKCS #12 iterations
    std::uint64_t scrypt_n = 0, scrypt_r = 0, scrypt_p = 0;
    std::uint64_t work = 0;    // the derivation's work in the units of its cap in format.h
    std::uint64_t memory = 0;  // bytes the derivation needs (scrypt)
    // error_kind::other when varq opens it; otherwise error_kind::unsupported_protection or
    // error_kind::too_costly, and `reason` says why.
    error_kind refusal = error_kind::other;
    std::string reason;
};

// The protection of the key in the file at `path` (key_kdf::none for a public key file). Throws `error` when
// the file is not a key file; an unsupported or too costly protection is reported, not thrown.
key_protection key_file_protection(const std::string& path);

// True when the key file at `path` holds a protected private key, so that a caller asks for a passphrase
// only when one is needed (false for a public key file). Throws `error` when the file is not a key file, or
// when its protection is unsupported (error_kind::unsupported_protection) or costs more than the caps in
// format.h allow (error_kind::too_costly): no passphrase can open those, so none should be asked for. The
// loaders refuse them the same way, before deriving anything.
bool key_file_is_protected(const std::string& path);

// The same for a held key file.
bool key_file_is_protected(held_key_file& held);
pkey_ptr load_private_key_file(held_key_file& held);
pkey_ptr load_private_key_file(held_key_file& held, std::string_view passphrase);
pkey_ptr load_either_key_file(held_key_file& held, std::string_view passphrase = {});

// Loads a key file of either kind, public or private (opened with `passphrase` when it is protected).
pkey_ptr load_either_key_file(const std::string& path, std::string_view passphrase = {});

// The key's fingerprint: SHA-256 of the DER SubjectPublicKeyInfo of its public key (of the public half for
// a private key), as 64 lowercase hex digits in 16 groups of 4 separated by single spaces.
std::string key_fingerprint(EVP_PKEY* key);

// The public key of `key` (the public half of a private key) as SubjectPublicKeyInfo PEM, the form of every
// public key file varq writes.
std::string public_key_pem(EVP_PKEY* key);

// Replaces the held private key file with `key`, in the same PEM forms as generate_key_files: the file itself, in the
// folder held since it was opened, so that when its path was a symbolic link the file it named is rewritten and the
// link stays as it is. Atomic, with mode 0600, and with the file's owner and group kept (always when run by root,
// otherwise as far as the system permits). When the name no longer holds the file that was opened (another file, or a
// link, was put there meanwhile), nothing is written: error of kind cannot_write, "changed while ...". Returns the path
// of the file rewritten (held.file_path); with `written`, also that new file's status (device, inode, size, times) as
// it was published, for telling it from a file put at its name later. Once `keep_going` says no before the rewrite is
// published, nothing is written and `work_stopped` is thrown.
std::string rewrite_private_key_file(held_key_file& held, EVP_PKEY* key, std::string_view passphrase,
                                     const std::function<bool()>& keep_going = {}, struct stat* written = nullptr);

// Adds, changes or removes the protection of the private key file at `path`, as above. `old_passphrase`
// opens it when it is protected (ignored when it is not); an empty `new_passphrase` writes the unprotected
// PKCS #1 form. A wrong old passphrase writes nothing.
std::string rewrite_private_key_file(const std::string& path, std::string_view old_passphrase,
                                     std::string_view new_passphrase);

// The names other than its own that a held key file has (hard links): a rewrite gives the file's name a new
// file, and those names keep the old one.
std::uint64_t other_names(const held_key_file& held);

}  // namespace varq
