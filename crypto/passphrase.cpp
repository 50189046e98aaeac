/*
 * Asks for passphrases through the callbacks of a passphrase_source, either to open a private key
 * or to settle on a new passphrase. Opening tries what the held_passphrase already contains, then
 * asks until the key opens, the user cancels or the tries run out. The answer that opened a key
 * stays in the caller's holder, so handing the same holder on lets the next key try it first.
 */
#include <varq/passphrase.h>
#include "passphrase_internal.h"

#include <varq/format.h>
#include <varq/keys.h>

#include <openssl/crypto.h>

namespace varq {

namespace {

// Asks `question` into `out`, wiped first. False when the user cancels. An answer too long to be a
// passphrase is refused rather than cut short.
bool ask(const passphrase_source& source, passphrase_question question, held_passphrase& out) {
    out.wipe();
    if (!source.ask(question, out)) {
        out.wipe();
        return false;
    }
    if (out.text.size() > max_passphrase_size) {
        out.wipe();
        throw error(error_kind::too_costly, "",
                    "the passphrase is longer than " + std::to_string(max_passphrase_size) + " bytes");
    }
    return true;
}

// The key in `file` opened with `pass`; null when the passphrase is wrong. Every other failure is thrown.
template <typename KeyFile>
pkey_ptr try_passphrase(KeyFile& file, const held_passphrase& pass, bool last) {
    try {
        return load_private_key_file(file, pass.view());
    } catch (const error& e) {
        // On the last try the wrong_passphrase error itself reaches the caller; before that, null
        // sends load_asking round again.
        if (e.kind != error_kind::wrong_passphrase || last) throw;
        return nullptr;
    }
}

template <typename KeyFile>
pkey_ptr load_asking(KeyFile& file, const passphrase_source& source, held_passphrase& held) {
    if (!source.ask || !key_file_is_protected(file)) return load_private_key_file(file);
    int tried = 0;
    // A held passphrase counts as a try: with tries at 3 and a wrong one held, the user is asked
    // twice, and the second wrong answer throws. Zero tries means no limit.
    const auto last = [&] { return source.tries > 0 && tried >= source.tries; };
    if (!held.text.empty()) {
        ++tried;
        if (pkey_ptr key = try_passphrase(file, held, last())) return key;
    }
    // The user has not been asked about this key yet, even when an earlier key's passphrase was tried.
    bool asked = false;
    for (;;) {
        if (!ask(source, asked ? passphrase_question::current_again : passphrase_question::current, held))
            return nullptr;
        asked = true;
        ++tried;
        if (pkey_ptr key = try_passphrase(file, held, last())) return key;
    }
}

}  // namespace

// Reserved up front so that an answer one byte over the limit still fits without the text being
// moved, and ask() can see that it is too long.
held_passphrase::held_passphrase() { text.reserve(max_passphrase_size + 1); }

held_passphrase::~held_passphrase() { wipe(); }

void held_passphrase::wipe() noexcept { wipe_on_exit::wipe(text); }

pkey_ptr load_private_key_asking(const std::string& path, const passphrase_source& source, held_passphrase& held) {
    return load_asking(path, source, held);
}

pkey_ptr load_private_key_asking(const std::string& path, const passphrase_source& source) {
    held_passphrase held;
    return load_private_key_asking(path, source, held);
}

pkey_ptr load_private_key_asking(held_key_file& file, const passphrase_source& source, held_passphrase& held) {
    return load_asking(file, source, held);
}

pkey_ptr load_private_key_asking(held_key_file& file, const passphrase_source& source) {
    held_passphrase held;
    return load_asking(file, source, held);
}

new_passphrase_result ask_new_passphrase(const passphrase_source& source, held_passphrase& out) {
    held_passphrase again;
    // Only two answers that differ start another round; an empty or cancelled one ends the loop at
    // once.
    for (int pair = 1;; ++pair) {
        if (!ask(source, pair == 1 ? passphrase_question::new_one : passphrase_question::new_again, out))
            return new_passphrase_result::dismissed;
        if (out.text.empty()) return new_passphrase_result::empty;
        if (!source.confirm) return new_passphrase_result::given;
        if (!ask(source, passphrase_question::new_confirm, again)) {
            out.wipe();
            return new_passphrase_result::dismissed;
        }
        if (same_passphrase(out.view(), again.view())) return new_passphrase_result::given;
        out.wipe();
        // With confirm_tries at 2, the second differing pair ends here, with `out` already wiped.
        if (pair >= source.confirm_tries) return new_passphrase_result::differ;
    }
}

bool same_passphrase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varq
