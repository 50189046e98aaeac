// Keys on a PKCS#11 token, as varq-cli uses them: a handle given where a private key file goes opens the
// token it names, and the token's PIN is asked as a passphrase is (the terminal, or --passphrase-file).
#pragma once

#include <varq/error.h>
#include <varq/ossl.h>
#include <varq/passphrase.h>
#include <varq/token.h>

#include <memory>
#include <string>
#include <string_view>

namespace varq::cli {

// Where the PIN of `token` comes from: `file` when it is not empty (read once, never retried), otherwise the
// controlling terminal, up to terminal_tries answers: "PIN of the token 'My Card' (for key.pem): ", after a
// wrong one "Wrong PIN; try again.", with what the token says about the tries left. With no terminal,
// asking throws error (kind needs_passphrase) naming the handle file.
passphrase_source token_pin(const token_session& token, const std::string& file, bool stdin_is_data = false);

// Logs `token` in for the whole command, its PIN asked as token_pin says. Throws error: a locked PIN before
// any PIN is asked, a wrong PIN once the tries are spent, kind cancelled when the question is dismissed.
void log_in_to(token_session& token, const std::string& passphrase_file, bool stdin_is_data = false);

// The key that the handle file `path` names by `uri`, on its token, logged in for the whole command: the PIN
// is asked once, as token_pin says. Throws error: a token that is absent at once, a locked PIN before any PIN
// is asked, a wrong PIN once the tries are spent.
std::unique_ptr<token_session> open_token_key(const std::string& uri, const std::string& path,
                                              const std::string& passphrase_file, bool stdin_is_data = false);

// The public half of the key a handle names, read from its token without a PIN (only a token that shows
// none without one is logged in, its PIN asked as token_pin says). It outlives the session.
pkey_ptr token_public_half(const std::string& uri, const std::string& path, const std::string& passphrase_file = {});

// The token a handle's URI names, for a note: "the token 'My Card'", or "its token" when the URI names none.
std::string token_named(std::string_view uri);

// Why passwd leaves a handle alone: a key on a token has no passphrase.
error no_passphrase_on_token(const std::string& path);

}  // namespace varq::cli
