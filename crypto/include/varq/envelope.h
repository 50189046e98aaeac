// The asymmetric half: wrapping symmetric keys with RSA-OAEP-SHA256, and the encrypted file.
#pragma once

#include <varq/fernet.h>
#include <varq/file_io.h>
#include <varq/hooks.h>
#include <varq/ossl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varq {

class token_session;
struct private_key_ref;

// A public key that has passed check_public_key. Work given one checks nothing again, so that a command checks
// its key once, when it loads, rather than once per file (OpenSSL's public key check tests the modulus for
// small factors and costs milliseconds). Made only by check_public_key; it does not own the key, which must
// outlive it.
class checked_public_key {
public:
    EVP_PKEY* get() const { return key_; }

private:
    explicit checked_public_key(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_;
    friend checked_public_key check_public_key(EVP_PKEY* public_key);
};

// Throws error unless `public_key` can wrap a key: an RSA key whose modulus is 2048 bits, with an odd
// public exponent of at least 3, that passes OpenSSL's public key check. The modulus size is checked first,
// so that a giant modulus costs nothing. The error names no file (error_kind::weak_key for a key that
// cannot be used safely); a caller that loaded the key names its file.
checked_public_key check_public_key(EVP_PKEY* public_key);

// The encrypting functions below take a key checked by check_public_key; there is no way to encrypt for a key
// that has not passed it.

// Encrypts the file at `source_file_name` for the holder of the private key matching `public_key` and writes
// `source_file_name` + ".varq". Prints "File encrypted and saved as {output}" on success, or
// "Encryption failed: {reason}" (after "File not found" for a missing source) and returns false.
// Nothing is left at the output path on failure; an existing file there stays as it was.
[[nodiscard]] bool encrypt_file(const checked_public_key& public_key, const std::string& source_file_name,
                                const hooks& h = {});

// Unwraps the symmetric key from `enc_sem_key`; throws error when the key does not match, its modulus is not
// 2048 bits, or the bytes are damaged. The name says "file" although it unwraps a key: it is part of the
// program's documented interface and kept so on purpose.
secret_string decrypt_file(EVP_PKEY* private_key, std::string_view enc_sem_key);

// An encrypted file opened for decryption, its wrapped key read.
struct encrypted_input {
    std::string enc_key_content;  // the first 256 bytes; fewer when the file is shorter
    input_file file;              // the encrypted file, positioned at the token
};
// Opens `path` and reads its wrapped key, as much of it as the file holds; throws error when it cannot be
// read. Its length is checked by decrypt_to_clear, so that a caller can check its key first.
encrypted_input open_encrypted_file(const std::string& path);

// The rest of the way back for a file opened by open_encrypted_file: check its length, check that the text
// after the wrapped key begins as every token does (else "'{path}' is not an encrypted varq file",
// error_kind::not_encrypted_file, so that a file of another kind is not taken for a key mismatch), unwrap the
// key (with a key in memory or on a token), verify and decrypt the token, and write the file's path + ".clear".
void decrypt_to_clear(private_key_ref private_key, encrypted_input& in, const hooks& h = {});

// The private keys a file may be for, tried in turn until one unwraps its key: each call gives the next key,
// or null when there is no other. A key may be loaded only when it is asked for (after its passphrase has
// been asked, say), so that nothing is loaded while a key before it may still match. Once the key has been
// unwrapped, the key given last is the one that did it; when none does, the failure is the key mismatch of
// one key, and a failure of another kind ends the search at once. Each way back below that takes a private
// key also takes such a source.
// A key is held in memory or lives on a token (token.h), which unwraps the files' keys itself.
struct private_key_ref {
    EVP_PKEY* key = nullptr;         // a key in memory
    token_session* token = nullptr;  // or a key on a token
    private_key_ref() = default;
    private_key_ref(std::nullptr_t) {}
    private_key_ref(EVP_PKEY* k) : key(k) {}
    private_key_ref(token_session* t) : token(t) {}
    explicit operator bool() const { return key != nullptr || token != nullptr; }
};
using next_private_key = std::function<private_key_ref()>;
// The one key `key`, as the keys to try.
next_private_key one_private_key(private_key_ref key);

// Every way back below (decrypt_to_clear, decrypt_stream, decrypt_to_path, unwrap_ahead) opens its file
// through one front half, so they fail alike and at the same point: the wrapped key must be whole, the text
// after it must begin as every token does, and only then is the key unwrapped.

// Streams: `in` is read from where it stands to its end, and may be a pipe (in.size is then unknown_size);
// memory use is flat either way. These print no console lines.

// Encrypts the content read from `in` and passes the encrypted file's bytes (the wrapped key, then the
// token) to `out` as they are made.
void encrypt_stream(const checked_public_key& public_key, input_file& in, const byte_sink& out, const hooks& h = {});
// Where decrypt_stream keeps a token until it has verified, supplied by the caller: storage private to this
// process (an unnamed file of mode 0600, say), empty at first. `write` appends bytes; `read_back` then reads
// them from the first, fewer only at the end. Both throw, in the caller's words, when they cannot.
struct token_hold {
    byte_sink write;
    byte_source read_back;
};
// Reads an encrypted file from `in`, unwraps its key and passes the content to `out`, only once the whole
// token has verified: the token is copied into `hold` as it is read and verified without being decrypted,
// and then that copy is decrypted. `in` is read once, and nothing decrypted is stored on the way. Progress
// counts both passes over the token. Should the held copy change between the passes, the second one fails
// after passing on content of the changed copy.
void decrypt_stream(EVP_PKEY* private_key, input_file& in, const token_hold& hold, const byte_sink& out,
                    const hooks& h = {});
void decrypt_stream(const next_private_key& keys, input_file& in, const token_hold& hold, const byte_sink& out,
                    const hooks& h = {});

// The same, written to `output_file` like every other output: invisible until complete, then renamed into
// place, and never partial. An existing file there is replaced, or with `replace` false kept: the work then
// fails at the end, naming it. The progress hook is asked once more right before the output appears, so a
// stop asked for at any time before then leaves nothing. The decrypted file is created 0600; the encrypted
// one follows the umask.
void encrypt_to_path(const checked_public_key& public_key, input_file& in, const std::string& output_file,
                     const hooks& h = {}, bool replace = true);
void decrypt_to_path(EVP_PKEY* private_key, input_file& in, const std::string& output_file, const hooks& h = {},
                     bool replace = true);
void decrypt_to_path(const next_private_key& keys, input_file& in, const std::string& output_file, const hooks& h = {},
                     bool replace = true);

// Decrypting many files: the private key operation of a file done ahead of its turn (on another thread while
// an earlier file streams), and the rest of the work once its turn comes.

// The outcome of unwrap_ahead: the file's symmetric key, or why it could not be had. Move-only; the key is
// wiped when this ends.
struct unwrapped_key {
    secret_string sem_key;
    std::exception_ptr failure;  // the error decrypting this file would fail with, at the unwrapping step

    unwrapped_key() = default;
    unwrapped_key(unwrapped_key&& o) noexcept;
    unwrapped_key& operator=(unwrapped_key&& o) noexcept;
    unwrapped_key(const unwrapped_key&) = delete;
    unwrapped_key& operator=(const unwrapped_key&) = delete;
    ~unwrapped_key();
};

// Reads the wrapped key and the first characters of the token from the regular file `in`, opened by
// open_input and not read yet, and unwraps the key. Leaves `in` at the start of the token. Throws nothing
// for what the file holds: the failure is kept in the result. Safe to call on several threads at once with
// the same key, each with its own file.
unwrapped_key unwrap_ahead(EVP_PKEY* private_key, input_file& in);
unwrapped_key unwrap_ahead(const next_private_key& keys, input_file& in);

// The RSA-OAEP contexts one thread unwraps with, one per key, kept from one file to the next: setting one up
// looks up the algorithms anew each time, a cost of its own beside the private key operation. One thread's
// own: never used by two at once. The keys must outlive it.
class unwrap_contexts {
public:
    unwrap_contexts() = default;
    unwrap_contexts(const unwrap_contexts&) = delete;
    unwrap_contexts& operator=(const unwrap_contexts&) = delete;
    ~unwrap_contexts();
    // The context for decrypting with `key`, set up at its first use; `about` names the file a failure is about.
    EVP_PKEY_CTX* for_key(EVP_PKEY* key, const std::string& about);

private:
    std::vector<std::pair<EVP_PKEY*, EVP_PKEY_CTX*>> held_;
};
// unwrap_ahead with the contexts of the calling thread.
unwrapped_key unwrap_ahead(const next_private_key& keys, input_file& in, unwrap_contexts& contexts);

// decrypt_to_path for a file that unwrap_ahead read, with `key` its result:
// the output is checked and made as decrypt_to_path does, then the failure kept in `key`, if any, is thrown,
// so that a file fails with the same error at the same point either way.
void decrypt_to_path(input_file& in, const unwrapped_key& key, const std::string& output_file, const hooks& h = {},
                     bool replace = true);

}  // namespace varq
