// Passphrases for protected private keys, as varq-cli gets them: read from a file named on the command line
// (a regular file or a pipe), or asked for on the controlling terminal with echo off. Never from standard
// input, which may be data. What is asked and how often is the core's (varq/passphrase.h).
#pragma once

#include <varq/passphrase.h>

#include <string>
#include <string_view>

namespace varq::cli {

// On the terminal, a wrong passphrase, and a confirmation that differs, are asked again up to this often.
inline constexpr int terminal_tries = 3;

// Reads the first line of `path`, without its line ending, into `out`. `path` is a regular file, or a pipe
// (a FIFO, /dev/stdin, <(command)) read up to its first line ending; anything else is refused. With
// `stdin_is_data`, a file that is standard input itself is refused too. Throws varq::error, also for a
// line longer than max_passphrase_size.
void read_passphrase_file(const std::string& path, held_passphrase& out, bool stdin_is_data = false);

// Asks once on the controlling terminal (/dev/tty) with echo off. Returns false, having read nothing,
// when the process has no controlling terminal. Throws varq::error when the terminal fails.
bool ask_passphrase(std::string_view prompt, held_passphrase& out);

// Answers read from `file` (its first line, read once, never retried), as read_passphrase_file reads it.
passphrase_source file_answers(const std::string& file, bool stdin_is_data = false);

// Where the passphrase that opens the protected key file `key_path` comes from: `file` when it is not
// empty (read once, never retried), otherwise the terminal. Asking throws varq::error naming the key file
// when there is neither. `stdin_is_data` as for read_passphrase_file.
passphrase_source key_passphrase(const std::string& key_path, const std::string& file, bool stdin_is_data = false);

// A new passphrase for `what`: from `file` when it is not empty, otherwise asked twice on the terminal.
// Throws varq::error when there is no terminal (the reason names `file_option`), when the passphrase is
// empty, or when the two answers differ every time.
void new_passphrase(std::string_view what, const std::string& file, std::string_view file_option, held_passphrase& out);

}  // namespace varq::cli
