// varq-cli's commands on the key store: identity and recipient add/list/remove/show, keygen --name,
// fingerprint with no key file, the recipient of encrypt -r and the identities decrypt tries without -k.
#pragma once

#include <varq/envelope.h>
#include <varq/key_store.h>
#include <varq/passphrase.h>
#include <varq/token.h>
#include "key_commands.h"
#include "report.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace varq::cli {

struct store_options {
    std::string name;                 // identity/recipient NAME, keygen --name
    std::string key_file;             // identity/recipient add FILE
    std::string fingerprint;          // recipient add --fingerprint
    bool force = false;               // identity/recipient add --force
    std::string recipient;            // encrypt -r
    std::vector<CLI::App*> commands;  // the subcommands of identity and recipient
};

// Adds the identity and recipient commands to `app`, --name to keygen and -r to encrypt (which excludes
// `encrypt_key`, its -k). `add_common` adds the options every command has.
void add_store_commands(CLI::App& app, CLI::App* keygen, CLI::App* encrypt, store_options& opts, key_options& keys,
                        const std::function<void(CLI::App*)>& add_common);

// Runs the identity or recipient command given, or fingerprint with no key file; -1 when none was.
int run_store_command(const store_options& opts, const key_options& keys, const output_options& out);

// keygen --name: a new pair whose private key the store keeps as the identity NAME, its public key written as
// NAME.pem into `dir` (the current folder when empty).
int run_keygen_named(const store_options& opts, const std::string& dir, bool force, const output_options& out,
                     const key_options& keys);

// encrypt -r NAME: the public key of the recipient NAME, or of the identity NAME (from its public half when
// it is protected and has one, else asking for its passphrase), with the path of the file it came from;
// reports why and gives nothing when there is none.
struct named_key {
    pkey_ptr key;
    std::string path;
};
std::optional<named_key> load_named_recipient(const std::string& name, const std::string& passphrase_file);

// The files of the key store a command reads, which none of its outputs may be: those that may hold the key
// `name` (as a recipient, an identity or an identity's public half), or with no name every identity's. None
// when the store cannot be read.
std::vector<std::string> stored_key_files(const std::string& name = {});

// The store's identities, tried on each file decrypt is given without -k: the unprotected ones first, then
// the protected ones and those on a token, each opened only when no identity before it opened a file, its
// passphrase or PIN asked at most once per command. Used by the calling thread only.
class identity_keys {
public:
    // The identities of the store; reports why and gives nothing when it cannot be read or holds none.
    static std::unique_ptr<identity_keys> load(const std::string& passphrase_file, bool stdin_is_data);

    // The identities that need no passphrase, in the order they are tried: the ones a batch tries ahead.
    std::vector<private_key_ref> open_keys() const;
    // Every identity in turn, after the first `skip` of open_keys() (tried ahead already).
    next_private_key source(std::size_t skip = 0);
    // open_keys()[index] opened the file read ahead.
    void opened_ahead(std::size_t index);
    // The name of the identity given last by a source: the one that opened the file, once one has.
    const std::string& opened_by() const { return last_; }
    // The failure of a file that none of the identities opens, about `file`.
    error none_opens(const std::string& file) const;

    // Called before a passphrase or PIN is asked for, so that the terminal's progress line makes way for the question.
    std::function<void()> before_asking;

private:
    struct identity {
        std::string name;
        held_key_file held;
        pkey_ptr key;                          // loaded, or null while its passphrase has not been asked
        std::string token_uri;                 // a handle's: the key is on a token
        std::unique_ptr<token_session> token;  // that token, once logged in
        bool given_up = false;                 // its passphrase or PIN could not be had: not asked again

        private_key_ref ref() const { return token ? private_key_ref(token.get()) : private_key_ref(key.get()); }
    };
    private_key_ref open(identity& id);

    std::vector<identity> ids_;  // the unprotected ones first, then the protected ones, each by name
    std::size_t open_count_ = 0;
    std::string passphrase_file_;
    bool stdin_is_data_ = false;
    held_passphrase pass_;
    std::string last_;
};

}  // namespace varq::cli
