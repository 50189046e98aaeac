// Passphrases of protected private keys, as both front ends use them: held in memory and wiped, asked
// until the key opens, and a new one asked twice. Each front end serves the asking in its own way (a
// terminal, a dialog, a file); what is asked, how often and what the answers mean is decided here.
#pragma once

#include <varq/ossl.h>

#include <functional>
#include <string>
#include <string_view>

namespace varq {

struct held_key_file;

// A passphrase in memory. Its buffer is reserved once for the longest passphrase, so that an answer up to
// that size never moves, and wiped before each new answer and when it goes out of scope. It is neither
// copied nor moved, so no stray copy is left behind.
struct held_passphrase {
    secret_string text;

    held_passphrase();
    ~held_passphrase();
    held_passphrase(const held_passphrase&) = delete;
    held_passphrase& operator=(const held_passphrase&) = delete;

    std::string_view view() const { return text; }
    void wipe() noexcept;
};

// What a front end is asked for.
enum class passphrase_question {
    current,        // the passphrase that opens a protected key file
    current_again,  // the same, after an answer that did not open it
    new_one,        // a new passphrase for a key file
    new_confirm,    // the new passphrase once more, to confirm it
    new_again,      // a new passphrase, after two answers that differed
};

// A front end's way of asking.
struct passphrase_source {
    // Puts the answer to `question` into `out` (already wiped) and returns true, or returns false when the
    // user cancels. It may throw, e.g. when there is no terminal to ask on.
    std::function<bool(passphrase_question question, held_passphrase& out)> ask;
    // Answers tried before a wrong passphrase is final; 0 asks until it is right or the user cancels.
    int tries = 0;
    // A new passphrase is asked twice and compared (a passphrase file says it only once).
    bool confirm = true;
    // Pairs of new passphrases asked before two that differ are final.
    int confirm_tries = 1;
};

// Loads the private key file at `path`, asking through `source` for its passphrase only when the key is
// protected, and again after each wrong one up to `source.tries` answers. Only a wrong passphrase is asked
// again: any other failure is thrown at once, and so is the last wrong passphrase. Null when the user
// cancels. Without `source.ask` a protected key is refused. Throws error.
pkey_ptr load_private_key_asking(const std::string& path, const passphrase_source& source);
// The same, leaving the passphrase that opened the key in `held`. A passphrase `held` already holds (the
// one that opened an earlier key) is tried first, as the first answer.
pkey_ptr load_private_key_asking(const std::string& path, const passphrase_source& source, held_passphrase& held);
// The same for a key file held open (see hold_key_file), read through its descriptor each time.
pkey_ptr load_private_key_asking(held_key_file& file, const passphrase_source& source);
pkey_ptr load_private_key_asking(held_key_file& file, const passphrase_source& source, held_passphrase& held);

enum class new_passphrase_result {
    given,      // `out` holds the new passphrase
    dismissed,  // the user cancelled the question
    empty,      // the answer was empty
    differ,     // the two answers differed, as often as `source.confirm_tries` allows
};

// Asks for a new passphrase into `out`: once, then (with `source.confirm`) once more to confirm it. An
// empty answer ends at once; two that differ are asked again up to `source.confirm_tries` times. `out` is
// wiped unless the result is `given`. Throws error for an answer longer than max_passphrase_size.
new_passphrase_result ask_new_passphrase(const passphrase_source& source, held_passphrase& out);

}  // namespace varq
