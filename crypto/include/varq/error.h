// The failures of the core as data: what went wrong, the files it is about and the system's errno apart from
// the wording, and a cancel.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varq {

// Names and texts as the messages show them. A name may hold bytes that a terminal acts on rather than shows
// (a line break, an escape sequence, a C1 control character such as U+009B, which many terminals take for
// CSI, or bytes that are not UTF-8); printed raw it would split a line or send codes to the screen.

// True when `text` holds any such byte.
bool needs_escaping(std::string_view text);
// `name` as it is, or, when it needs escaping, in the shell's quoting as GNU ls shows it: "a\nb" becomes
// 'a'$'\n''b'. Pasted into a shell, the escaped form gives the name back.
std::string shown_name(std::string_view name);
// `name` in single quotes, as the messages quote it; a name that needs escaping in shown_name's form instead
// (which brings its own quotes).
std::string quoted(std::string_view name);
// An exact match for a std::string, so that std::quoted (found through the argument's namespace) never is.
inline std::string quoted(const std::string& name) { return quoted(std::string_view(name)); }
// A free text (a message of a library that quotes a name its own way) with each byte that needs escaping
// as its escape (\n, \033), and nothing else changed.
std::string escaped_text(std::string_view text);

// How a front end shows a file's name inside a sentence; `quoted` by default.
using name_style = std::string (*)(std::string_view);
// A name without quotes, for the sentences that show it so.
inline std::string bare_name(std::string_view name) { return shown_name(name); }

// What went wrong, for callers that act on the kind of a failure rather than its wording.
enum class error_kind {
    other,                   // none of the kinds below; no failure is thrown with it
    not_found,               // nothing exists at the path
    bad_name,                // a path no file can have (one holding a NUL byte), or a name no stored key can have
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
    unusable_passphrase,     // a passphrase that cannot be used (empty, two that differ, a NUL byte in it)
    unsupported_protection,  // a key protection scheme this program does not accept
    too_costly,              // an input whose cost exceeds the limits set before any work
    interrupted,             // a signal stopped the work
    cancelled,               // the caller asked to stop
    crypto_library,          // OpenSSL failed at work that cannot fail on good input (out of memory, say)
    unsafe_store,            // a key store that others could change: writable by them, or reached through a link
    token_absent,            // the token that holds a key is not present
    pin_locked,              // the token's PIN is locked
    token_failed,            // a PKCS#11 module or token failed
};

// Every failure of the core: a one-line sentence a user can act on, kept as data so that each front end
// words the names its own way. `wording` holds the marks {path} and {other} where the names go:
// "{path} does not exist", "cannot write {path}: No space left on device". `path` names the file the failure
// is about even when the sentence leaves it to the caller ("the encrypted data is damaged: ..."). what() is
// the sentence with the names quoted().
struct error : std::runtime_error {
    error_kind kind = error_kind::other;
    std::string path;        // the file the failure is about, or empty
    std::string other_path;  // a second file or folder the failure names, or empty
    int sys_errno = 0;       // the system's errno, where one caused it
    std::string wording;     // the sentence, with {path} and {other} for the names

    // A sentence without names.
    error(const std::string& why, error_kind k);
    // A sentence about `about` that starts with its name: quoted(about) + joint + why. With an empty `about`,
    // the sentence is `why` alone.
    error(error_kind k, const std::string& about, const std::string& why, std::string_view joint = " ");
    // Any other sentence: `words` holds the marks where `about` and `other` go.
    static error worded(error_kind k, std::string words, std::string about, std::string other = {});

    // The sentence, each name shown by `show`.
    std::string text(name_style show = quoted) const;
    // The sentence for a line that already names `path` first ("varq-cli: notes.txt: does not exist"): the
    // sentence without its leading name, or the whole sentence when the name does not lead it.
    std::string text_after_path(name_style show = quoted) const;

    // Setters for the optional fields, so that a throw reads as one expression.
    error&& with_path(std::string p) &&;
    error&& with_other(std::string p) &&;
    error&& with_errno(int e) && {
        sys_errno = e;
        return std::move(*this);
    }

private:
    void reword();  // what() anew from the fields
};

// The work ended early and left no output behind: the caller's progress hook asked to stop (kind cancelled),
// or a signal stopped it (kind interrupted).
struct work_stopped : error {
    explicit work_stopped(const std::string& why = "cancelled", error_kind k = error_kind::cancelled) : error(why, k) {}
};

}  // namespace varq
