// varq-cli's key commands: fingerprints and passphrase protection.
#pragma once

#include <varq/keys.h>
#include <varq/passphrase.h>
#include "report.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace varq::cli {

// The options of the key commands, and of keygen and decrypt where they touch protection.
struct key_options {
    bool protect = false;             // keygen --protect
    std::string passphrase_file;      // keygen (new key), decrypt, fingerprint, passwd (current passphrase)
    std::string new_passphrase_file;  // passwd
    bool remove = false;              // passwd --remove
    std::vector<std::string> keys;    // fingerprint KEY..., passwd KEY
    CLI::App* fingerprint = nullptr;
    CLI::App* passwd = nullptr;
};

// Adds --protect and --passphrase-file to keygen, --passphrase-file to decrypt, and the fingerprint and
// passwd commands to `app`; `add_common` adds the options every command has.
void add_key_options(CLI::App& app, CLI::App* keygen, CLI::App* decrypt, key_options& opts,
                     const std::function<void(CLI::App*)>& add_common);

// Runs fingerprint or passwd when one of them was given; returns -1 otherwise.
int run_key_command(const key_options& opts, const output_options& out);

// The passphrase for a new key when keygen was asked to protect it (left empty otherwise). Throws
// varq::error, having written nothing, when there is no terminal, or the answers are empty or differ.
void passphrase_for_new_key(const key_options& opts, const std::string& key_path, held_passphrase& out);

// Warns on standard error, once, about a private key file that others may read or whose protection is weak,
// naming the command that mends it. Says nothing about a public key file.
void warn_about_private_key(const held_key_file& held);

// Reports a failure of keygen or passwd: one that a signal caused is named as an interrupt.
void report_key_failure(std::string_view subject, const std::exception& e);

// Prints "Fingerprint: ..." for the public key file on standard error, unless quiet.
void print_new_key_fingerprint(const std::string& pub_path, const output_options& out);

}  // namespace varq::cli
