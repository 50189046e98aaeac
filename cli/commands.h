// What varq-cli does once its arguments are parsed. Each command returns the process's exit status.
#pragma once

#include "report.h"

#include <varq/keys.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varq::cli {

// "-" as FILE is standard input, and as the -o PATH standard output.
inline constexpr std::string_view standard_stream = "-";

struct key_options;

// The usage error in the FILEs given to encrypt or decrypt with these options, or an empty string.
std::string file_usage_error(const std::vector<std::string>& files, const output_options& out);

// Flushes the results at the end of the run. Results that could not be written make it fail; the
// failure is reported once, however many results were lost.
int finish_results(int status);

// The key files written into `dir` as the user gave it: `dir` (or nothing) before each file name.
key_file_names in_folder_as_given(const key_file_names& written, const std::string& dir);

// The current folder's absolute path ("." if it has none, e.g. when it was removed).
std::string current_folder();

// True when today's key files may be written into `dir`: none exists, or `force` replaces them. Otherwise
// reports the one that exists, and the way out.
bool todays_names_free(const std::string& dir, bool force);

// Writes today's key pair into `dir` (the current directory when empty; made with its parents, mode
// 0700, when missing) and prints both paths, and the fingerprint on standard error. The private key is
// protected when `keys` asks for it.
int run_keygen(const std::string& dir, bool force, const output_options& out, const key_options& keys);

// Encrypt each file to file + ".varq", or decrypt each to file + ".clear", printing one line for each file
// written. A failed file is reported and the rest are still processed; with out.skip_existing, a file
// whose output exists is passed over as done. SIGINT, SIGTERM or SIGHUP abandons the file in progress
// (leaving nothing of it behind), skips the rest and ends the process by that same signal. A batch ends
// with a summary line on standard error when that is a terminal, or when it was interrupted.
// With out.output, or with "-" as the one FILE, the one FILE (or standard input) goes to that path or to
// standard output instead; when the data goes to standard output, a success prints nothing.
// With `recipient`, the key is that of the recipient (or identity) of that name in the key store.
int run_encrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& recipient = {});
// With an empty `key_file`, each file is tried with the identities of the key store (identity_keys).
// A protected private key is opened with the first line of `passphrase_file`, or a passphrase asked on the
// terminal when that is empty.
int run_decrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& passphrase_file);

}  // namespace varq::cli
