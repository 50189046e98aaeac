// Passphrases for protected private keys: read from a file named on the command line, or asked for on the
// controlling terminal with echo off. Never from standard input, which may be data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varq::cli {

// A passphrase in memory. Its buffer is reserved once and wiped when it goes out of scope; it is neither
// copied nor moved, so no stray copy is left behind.
struct passphrase {
    static constexpr std::size_t max_size = 1023;
    std::string text;

    passphrase() { text.reserve(max_size + 1); }
    ~passphrase();
    passphrase(const passphrase&) = delete;
    passphrase& operator=(const passphrase&) = delete;
    std::string_view view() const { return text; }
};

// Reads the first line of `path`, without its line ending, into `out`. Throws varq::error.
void read_passphrase_file(const std::string& path, passphrase& out);

// Asks once on the controlling terminal (/dev/tty) with echo off. Returns false, having read nothing,
// when the process has no controlling terminal. Throws varq::error when the terminal fails.
bool ask_passphrase(std::string_view prompt, passphrase& out);

// The passphrase that opens the protected key file `key_path`: from `file` when it is not empty, otherwise
// asked on the terminal. Throws varq::error naming the key file when there is neither.
void passphrase_for_key(const std::string& key_path, const std::string& file, passphrase& out);

// A new passphrase for `what`: from `file` when it is not empty, otherwise asked twice on the terminal.
// Throws varq::error when there is no terminal (the reason names `file_option`), when the passphrase is
// empty, or when the two answers differ.
void new_passphrase(std::string_view what, const std::string& file, std::string_view file_option, passphrase& out);

}  // namespace varq::cli
