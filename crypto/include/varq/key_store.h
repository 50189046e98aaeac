// The key store: keys kept by name in one folder, so that a command names a key rather than a key file.
// `identities/NAME.pem` holds one of your private keys, `recipients/NAME.pem` someone else's public key, each
// in the PEM forms of every other key file (PKCS #1 or varq's PKCS #8 for a private key, SubjectPublicKeyInfo
// for a public key). Beside a protected identity, `identities/NAME.pub` holds its public key, so that it is
// had without the passphrase (identities kept before there were such files have none). The store's place is
// the caller's to choose: nothing here reads the environment.
//
// The store is trusted only when no one else can change it: its folder and the two inside it must belong to
// the user and be writable by no one else, every folder on the way to it likewise (a shared folder with the
// sticky bit, such as /tmp, excepted), and neither the store nor its folders nor a key in them may be a
// symbolic link, which the store never follows.
#pragma once

#include <varq/envelope.h>
#include <varq/keys.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varq {

struct token_key;

enum class key_shelf { identities, recipients };

// The folder of a shelf inside the store ("identities", "recipients").
std::string_view shelf_folder(key_shelf shelf);

// Throws error of kind bad_name, saying why, unless `name` can name a key: 1 to max_key_name_size letters,
// digits, '.', '_', '-' or '@', not starting with '.'. Checked before any file is touched.
void check_key_name(std::string_view name);

// A key store opened and checked, its folders held open, so that each key is looked up in the folder that
// was checked. Move-only.
class key_store {
public:
    std::string path;  // as given, for messages

    key_store() = default;
    key_store(key_store&& o) noexcept;
    key_store& operator=(key_store&& o) noexcept;
    key_store(const key_store&) = delete;
    key_store& operator=(const key_store&) = delete;
    ~key_store();

    // The folder of `shelf`, open, or -1 when the store has none yet.
    int shelf_fd(key_shelf shelf) const { return shelves_[shelf == key_shelf::identities ? 0 : 1]; }
    // The path of the key `name` on `shelf`, for messages.
    std::string key_path(key_shelf shelf, std::string_view name) const;
    // The path of the public half of the identity `name`, for messages.
    std::string public_half_path(std::string_view name) const;

private:
    friend key_store open_key_store(const std::string& path, bool create);
    void close() noexcept;
    int root_ = -1;
    int shelves_[2] = {-1, -1};
};

// Opens the store at `path` and checks it as above (error of kind unsafe_store, saying what to change, when
// it fails the check). With `create`, the store and its two folders are made when missing, as are the folders
// on the way to it, each with store_folder_mode; without, a store or folder that does not exist is an empty one.
key_store open_key_store(const std::string& path, bool create);

// The names of the keys on `shelf`, sorted. Files whose names are no key's (hidden files, say) are left out.
std::vector<std::string> key_names(const key_store& store, key_shelf shelf);

// Opens the key `name` on `shelf`, not following a link, for the key loaders of keys.h. Throws error of kind
// not_found when there is none ("no identity named 'x'"), and refuses a link or anything but a regular file.
held_key_file hold_stored_key(const key_store& store, key_shelf shelf, std::string_view name);
// Opens the public half kept beside the identity `name` as hold_stored_key opens a key; nullopt when it has
// none (an unprotected identity, a key on a token, or an identity kept before public halves were).
std::optional<held_key_file> hold_public_half(const key_store& store, std::string_view name);

// Keeps `key` as the identity `name`: its private key as private_key_pem writes it (protected by `passphrase`
// when that is not empty), mode 0600, and, when protected, its public half (mode 0644 at most). Keeps `key`'s
// public key as the recipient `name`, mode 0644. Each is published atomically: a failure or a stop leaves the
// store as it was, a kill as it was or with the complete key (an identity at worst without its public half);
// a public half never stands beside a key it does not describe, and replacing an identity replaces or removes
// its old one. An
// existing key of that name is replaced only with `replace` (otherwise error of kind exists). Once
// `keep_going` says no before the key is published, nothing is written and `work_stopped` is thrown. Both
// need a store opened with `create`.
void add_identity(const key_store& store, std::string_view name, EVP_PKEY* key, std::string_view passphrase,
                  bool replace, const std::function<bool()>& keep_going = {});
void add_recipient(const key_store& store, std::string_view name, const checked_public_key& key, bool replace,
                   const std::function<bool()>& keep_going = {});
// Keeps the handle of the key on a token that `uri` names (token_handle.h; refused as a handle refuses it) as
// the identity `name`, mode 0600, as add_identity keeps a key.
void add_identity_handle(const key_store& store, std::string_view name, std::string_view uri, bool replace,
                         const std::function<bool()>& keep_going = {});

// Makes a new key pair, keeps its private key (and its public half) as the identity `name` (as add_identity does) and
// writes its public key to `public_path` (mode 0644), the identity first, as generate_key_files publishes a pair.
// Unless `replace` is set, fails (kind exists) when either exists already, before anything is made.
void generate_identity(const key_store& store, std::string_view name, const std::string& public_path, bool replace,
                       std::string_view passphrase, const std::function<bool()>& keep_going = {});

// Keeps the handle of a key on a token (token_keys.h) as the identity `name` (mode 0600) and writes its
// public key to `public_path`, published as generate_identity publishes a pair, with the same refusals.
void add_token_identity(const key_store& store, std::string_view name, const token_key& key,
                        const std::string& public_path, bool replace, const std::function<bool()>& keep_going = {});

// Removes the key `name` from `shelf`, durably, an identity's public half first; error of kind not_found when
// there is none.
void remove_stored_key(const key_store& store, key_shelf shelf, std::string_view name);

}  // namespace varq
