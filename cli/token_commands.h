// varq-cli's commands for keys on a PKCS#11 token: keygen --token makes a pair on the token, token-key writes
// the files of a key made there by the token's own tools. Either writes the key's handle as its private key
// file and its public key, as keygen writes a pair.
#pragma once

#include "key_commands.h"
#include "report.h"

#include <functional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace varq::cli {

struct token_options {
    std::string uri;  // keygen --token URI, token-key URI
    CLI::Option* keygen_token = nullptr;
    CLI::App* token_key = nullptr;
};

// Where the files go, as keygen's options say: today's names in `dir`, or with `name` the key store's
// identity NAME and NAME.pem in `dir`; existing files replaced only with `force`.
struct token_files {
    std::string name, dir;
    bool force = false;
};

// Adds --token to keygen (not with --protect) and the token-key command to `app`, whose --name, --dir,
// --force and --passphrase-file set `name`, `dir`, `force` and `keys` as keygen's own do. `add_common` adds
// the options every command has.
void add_token_commands(CLI::App& app, CLI::App* keygen, token_options& opts, std::string& name, std::string& dir,
                        bool& force, key_options& keys, const std::function<void(CLI::App*)>& add_common);

// Runs keygen --token or token-key when one was given; returns -1 otherwise. The token's PIN comes from
// the first line of `keys.passphrase_file`, or is asked on the terminal.
int run_token_command(const token_options& opts, const token_files& files, const key_options& keys,
                      const output_options& out);

}  // namespace varq::cli
