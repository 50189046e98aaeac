// What the window's buttons do, decided apart from showing it: each handler takes the texts of the
// four path fields, prints its console lines through the hooks, and returns what the window must
// show and whether the program ends. Nothing here touches a widget: this library does not link Qt.
#pragma once

#include <varq/hooks.h>
#include <varq/keys.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

// The texts of the four path fields at the moment of the click, exactly as they stand.
struct inputs {
    std::string public_key;
    std::string private_key;
    std::string file_to_encrypt;
    std::string file_to_decrypt;
};

enum class box_icon { information, warning, critical };

// A modal message box: one text (it may hold line breaks) and a button that dismisses it.
struct message_box {
    box_icon icon = box_icon::information;
    std::string text;
    bool columns = false;  // the text is laid out in columns: shown in a fixed-width font, never wrapped
};

// Writes one console line to standard output and flushes it.
void print_line(std::string_view line);

// A file as it stands on disk: what changes when it is rewritten or replaced. A file that could not be looked
// at is not known, and matches none.
struct file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const file_identity&) const = default;
};

file_identity identify_file(const struct stat& st);
// The file at `path` now, links followed.
file_identity identify_file(const std::string& path);

// What a handler decided. Its console lines have already gone out through the hooks.
struct outcome {
    std::optional<key_file_names> keys;  // new texts of the public and private key fields
    std::optional<message_box> box;      // shown once the work is done
    bool end = false;                    // the program ends with status 0 (after the box, if any)
    bool stopped = false;                // the work stopped because the progress hook asked it to
    // What the status line shows instead of the last console line: the window's own words, such as the
    // field that was left empty or the folder that new keys went to.
    std::optional<std::string> status;
    // The fingerprint of the private key that the work opened, so that the window can show it for a key
    // whose passphrase it does not keep. Nothing else of the key or its passphrase leaves the handler.
    std::optional<std::string> opened_key_fingerprint;
    // The file that key was read from, as the handler held it open (or the file it was rewritten into), so that
    // the fingerprint goes with that file and not with whatever its path names once the handler returns.
    file_identity opened_key_file;
};

// Asked before today's key files are replaced; true means replace them.
using confirm_fn = std::function<bool(const std::string& question)>;

// What is asked for: the passphrase of a key file, or the PIN of a token.
enum class asked_secret { passphrase, pin };

// Asks the user for `what`, `prompt` saying which one and for what. Puts the answer into `out` (whose buffer
// the caller wipes) and returns true, or returns false when the user cancels.
using passphrase_fn = std::function<bool(const std::string& prompt, asked_secret what, secret_string& out)>;

// What a key note says before a fingerprint.
inline constexpr std::string_view fingerprint_lead = "Fingerprint: ";

// What a key field shows about the file it names.
struct key_note {
    std::string text;           // one line under the field; empty while the field names nothing
    std::string fingerprint;    // the key's fingerprint, when it could be read
    bool is_protected = false;  // a private key whose fingerprint needs its passphrase, or its token's PIN
    std::string token;          // the label of the token that holds the key, for a token key handle
};

// The note for the public key field (`private_key` false) or the private key field: an empty path gives an
// empty note, and a path at which nothing exists (a typing error, or a path still being typed) says so. It
// reads the key file and may take a moment; it touches nothing else and may run on any thread. For a token
// key handle it names the token and reads the key's public half from it, without a PIN; a token that is
// not present is said in the core's words.
key_note describe_key_file(const std::string& path, bool private_key);

// A failure as the window's messages and status line say it. The names in a failure of the core are quoted,
// each control character in them (a line break, an escape) spelled out as \n or \x1b, so that the message
// stays one line and shows what the name holds.
std::string failure_text(const std::exception& e);

// What the private key field's menu does to the protection of its key file.
enum class protection_change { protect, change, remove };

// The web address of the publisher's site, a build setting.
std::string_view publisher_url();

std::string window_title();

// The help text: eleven lines joined by line breaks.
std::string help_text(std::string_view app_version, std::string_view url);

// The question asked before today's key files are replaced.
std::string replace_keys_question(const key_file_names& names);

// What a progress dialog adds below its label once `elapsed_ms` of work has done `done` of `total` bytes:
// the speed and the time left, as in "12.5 MiB/s, about 8 s left"; empty while there is too little to go on.
std::string progress_estimate(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms);

// What a progress dialog says below its label once every byte is done, while the output goes to disk.
inline constexpr std::string_view progress_writing = "Writing to disk...";

// How to protect a new private key, said on the status line once Generate keys has made one.
inline constexpr std::string_view protect_hint = "To protect the private key with a passphrase, right-click its field.";

// What the status line says when the user keeps today's key files rather than replacing them.
inline constexpr std::string_view keys_kept = "Key generation cancelled; nothing was changed.";

// "Generate keys": a new key pair in the working directory; its names go into the key fields and the
// status line names the folder. Kept key files (the question answered No) change nothing, and say so.
outcome on_generate_keys(const hooks& h, const confirm_fn& confirm);
// "Encrypt": the file to encrypt for the holder of the public key file.
outcome on_encrypt(const inputs& in, const hooks& h);
// "Decrypt": the file to decrypt with the private key file, written beside it with ".clear" appended. A
// protected private key is opened with a passphrase from `ask`, asked again while it is wrong; without
// `ask` it is refused. A token key handle names a key that stays on its token: the token's PIN is asked
// from `ask` in the same way, again after a wrong one with the token's warning, and one session on the
// token serves the decryption and ends with it. Cancelling writes nothing. Once the key is open, its
// fingerprint goes with the outcome.
// It has two stops that end the program: a file to decrypt that does not exist ends it at once, with only
// the console line and no box; a private key file that does not exist shows a warning, then ends it. Both
// stops are part of the program's documented interface and are kept on purpose.
outcome on_decrypt(const inputs& in, const hooks& h, const passphrase_fn& ask = {});
// Protects the private key file `key_file` with a new passphrase, changes its passphrase or removes it, in
// place and atomically (mode 0600). The current passphrase is asked first, until it is right; a new one is
// asked twice. An empty answer, two answers that differ, or a cancel write nothing. A rewritten key gives
// its fingerprint, read while it was open.
outcome on_change_protection(const std::string& key_file, protection_change what, const passphrase_fn& ask);
// "Help": the help text for `app_version` in a message box. The name is part of the program's documented
// interface and is kept on purpose.
outcome printinstructions(std::string_view app_version, std::string_view url);
// "Exit": the program ends.
outcome on_exit();

}  // namespace varq
