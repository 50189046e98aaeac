// What varq-cli does once its arguments are parsed. Each command returns the process's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varq::cli {

inline constexpr std::string_view program_name = "varq-cli";

inline constexpr int exit_ok = 0;      // every file succeeded
inline constexpr int exit_failed = 1;  // at least one file (or the key file) failed
inline constexpr int exit_usage = 2;   // the command line itself was wrong

struct key_options;

struct output_options {
    bool quiet = false;  // no result lines and no progress bar; errors are still shown
};

// Prints "varq-cli: {subject}: {reason}" as one line on standard error.
void report_error(std::string_view subject, std::string_view reason);

// Writes today's key pair into `dir` (the current directory when empty) and prints both paths, and the
// fingerprint on standard error. The private key is protected when `keys` asks for it.
int run_keygen(const std::string& dir, bool force, const output_options& out, const key_options& keys);

// Encrypt each file to file + ".varq", or decrypt each to file + ".clear". A failed file is reported and
// the rest are still processed. SIGINT, SIGTERM or SIGHUP abandons the file in progress (leaving nothing
// of it behind), skips the rest and ends the process by that same signal.
int run_encrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out);
// A protected private key is opened with the first line of `passphrase_file`, or a passphrase asked on the
// terminal when that is empty.
int run_decrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& passphrase_file);

}  // namespace varq::cli
