// The failures of the core as data: the file a failure is about apart from the reason, and a cancel.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varq {

// A path as the messages show it: in single quotes, with a NUL byte spelled out as \0 (printed raw it
// would end the line early in many places).
std::string quoted(std::string_view path);
// An exact match for a std::string, so that std::quoted (found through the argument's namespace) never is.
inline std::string quoted(const std::string& path) { return quoted(std::string_view(path)); }

// What went wrong, for callers that act on the kind of a failure rather than its wording.
enum class error_kind {
    other,                   // none of the kinds below
    not_found,               // nothing exists at the path
    not_regular,             // a folder, pipe, device or socket where a regular file is needed
    same_file,               // an output that is a file the command reads
    exists,                  // an output that must not replace an existing file
    cannot_read,             // the system refused to open or read
    cannot_write,            // the system refused to create, write or publish
    no_room,                 // not enough free space for the output
    not_key_file,            // not a key file, or a key of the wrong kind
    not_encrypted_file,      // not a file this program encrypted
    damaged,                 // damaged or altered data
    key_mismatch,            // the private key does not match the file
    weak_key,                // a public key that cannot be used safely
    wrong_passphrase,        // the passphrase does not open the key
    needs_passphrase,        // a protected key and no passphrase
    unsupported_protection,  // a key protection scheme this program does not accept
    too_costly,              // an input whose cost exceeds the limits set before any work
    interrupted,             // a signal stopped the work
    cancelled,               // the caller asked to stop
};

// Every failure of the core: a one-line reason a user can act on. When the failure is about one file,
// `path` names it and what() leads with it, quoted: "'notes.txt' does not exist".
struct error : std::runtime_error {
    std::string path;    // the file the failure is about, or empty
    std::string reason;  // what() without the quoted path: "does not exist"
    error_kind kind = error_kind::other;
    std::string other_path;  // a second file or folder the failure names, or empty
    int sys_errno = 0;       // the system's errno, where one caused it

    explicit error(const std::string& why);
    // what() is quoted(about) + joint + why.
    error(const std::string& about, const std::string& why, std::string_view joint = " ");
    // The same, with a kind; with an empty `about`, what() is `why` alone.
    error(error_kind k, const std::string& about, const std::string& why, std::string_view joint = " ");

    // Setters for the optional fields, so that a throw reads as one expression.
    error&& with_other(std::string p) && {
        other_path = std::move(p);
        return std::move(*this);
    }
    error&& with_errno(int e) && {
        sys_errno = e;
        return std::move(*this);
    }
};

// The caller's progress hook asked to stop: the work ended early and left no output behind.
struct cancelled : error {
    explicit cancelled(const std::string& why = "cancelled") : error(why) { kind = error_kind::cancelled; }
};

}  // namespace varq
