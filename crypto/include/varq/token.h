// Private keys that never leave a PKCS#11 token: a smart card, a YubiKey's PIV applet, an HSM. The token
// unwraps each file's key; the key itself is never read out. A key file that names such a key is a handle
// (token_handle.h); the modules are those the system registered with p11-kit, never one a handle names.
#pragma once

#include <varq/ossl.h>

#include <memory>
#include <string>
#include <string_view>

namespace varq {

struct passphrase_source;

// What the token says about its user PIN, read afresh from it.
struct token_pin_state {
    bool count_low = false;  // a wrong PIN has been given since the last right one
    bool final_try = false;  // one more wrong PIN locks it
    bool locked = false;     // locked: only the token's own tools (with its PUK or SO PIN) unlock it
};

// What the token warns of after a wrong PIN, as the messages and the questions say it: "one more wrong PIN locks
// it", "few tries are left before the token locks it", or nothing (empty).
std::string pin_warning(const token_pin_state& pin);

// The key a handle names, on its token, for as long as this lives (a command, a decryption in the window):
// the registered modules are initialised and one session is open on the token; the session is logged out
// and closed and the modules finalised when it ends, on every path. At most one login per session.
class token_session {
public:
    // Finds the token and the key that `uri` (a handle's URI, checked as a handle's is) names, without a PIN,
    // and reads the key's public half. `path` is the handle file the errors are about (or empty).
    // Throws error: kind token_absent when no token present matches (the message names the token to insert),
    // not_found when the token holds no such key, not_key_file or weak_key for a key varq files cannot use,
    // token_failed when a module or the token fails.
    token_session(std::string_view uri, const std::string& path);
    struct state;
    // A session the core opened otherwise (token_keys.h).
    explicit token_session(std::unique_ptr<state> opened);
    ~token_session();
    token_session(const token_session&) = delete;
    token_session& operator=(const token_session&) = delete;

    // The token's label, as the messages and the questions name it ("My Card").
    const std::string& token_label() const;
    // The handle file given when it was made.
    const std::string& path() const;
    // The key's public half, read from the token without a PIN: its fingerprint is the key's.
    EVP_PKEY* public_key() const;
    token_pin_state pin_state() const;
    // True until a login, when the token needs one to use its keys.
    bool needs_pin() const;

    // Logs in with the user PIN. Throws error: kind wrong_passphrase when the token refuses the PIN (the
    // message says when few tries are left), pin_locked when the PIN is locked (before or by this try),
    // token_failed otherwise. Once logged in, checks that the private key can decrypt and matches the
    // public half; throws as the constructor does when not.
    void log_in(std::string_view pin);

    // The key of an encrypted file whose wrapped key is `wrapped`, unwrapped on the token: RSA-OAEP with
    // SHA-256 and MGF1-SHA256 where the token takes those parameters, otherwise the raw RSA operation and
    // the OAEP decoding here, in constant time. A wrapped key that the key does not open fails as every
    // unwrap does (kind key_mismatch, about `about`). Logs in with an empty PIN first when none was given
    // (a token that needs none). Safe to call from several threads: the token does one at a time.
    secret_string unwrap(std::string_view wrapped, const std::string& about);

    // The inside of the session, for the core's own use (token_internal.h).
    state& inside() const { return *s_; }

private:
    std::unique_ptr<state> s_;
};

// Logs `token` in when it needs a PIN, asking through `source` as for a passphrase: the question is
// `current`, then `current_again` after a wrong PIN, up to `source.tries` answers (0: until right or
// cancelled). False when the user cancels. A locked PIN, the last wrong one and any other failure are thrown.
bool log_in_asking(token_session& token, const passphrase_source& source);

}  // namespace varq
