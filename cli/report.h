// What every command of varq-cli shares: its exit statuses, the output options, and the one way it reports
// a failure on standard error.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace varq::cli {

inline constexpr std::string_view program_name = "varq-cli";

inline constexpr int exit_ok = 0;      // every file succeeded
inline constexpr int exit_failed = 1;  // at least one file (or the key file) failed
inline constexpr int exit_usage = 2;   // the command line itself was wrong

struct output_options {
    bool quiet = false;                 // no result lines and no progress bar; errors are still shown
    std::optional<std::string> output;  // -o PATH: where the one FILE goes instead of beside it
    bool force = false;                 // encrypt, decrypt: replace an existing output instead of refusing
    bool skip_existing = false;         // encrypt, decrypt: pass over a file whose output exists, as done
};

// Prints "varq-cli: {subject}: {reason}" as one line on standard error, the subject as shown_name() shows
// it. A reason that quotes a name quotes it with quoted().
void report_error(std::string_view subject, std::string_view reason);

// The same for a failure, its names quoted with quoted(): a failure of the core about `subject`
// itself gives its sentence without the leading name, which the prefix already shows.
void report_error(std::string_view subject, const std::exception& e);

}  // namespace varq::cli
