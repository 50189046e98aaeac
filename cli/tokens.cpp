/*
 * Lets the command line use a private key held on a PKCS#11 token. token_pin builds the source
 * that answers PIN questions, and log_in_to hands it to log_in_asking, turning a false result into
 * a cancelled error. open_token_key returns a session that has been through that login, while
 * token_public_half asks for a PIN only when no public key can be read without one. The remaining
 * functions word messages for the user.
 */
#include "tokens.h"

#include "passphrase.h"

#include <algorithm>
#include <optional>

namespace varq::cli {

namespace {

// Accepts both cases; an empty result tells percent_decoded that the '%' starts no escape.
std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A URI attribute's value with its %XX escapes decoded; a stray '%' is kept as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes first, so neither digit is read past the end: "%4" at the end
        // stays as it is, while "%41" becomes 'A'. The second digit is looked at only when the
        // first was valid.
        const auto high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : std::nullopt;
        const auto low = high ? hex_value(text[i + 2]) : std::nullopt;
        if (high && low) {
            out.push_back(static_cast<char>(*high * 16 + *low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

passphrase_source token_pin(const token_session& token, const std::string& file, bool stdin_is_data) {
    if (!file.empty()) return file_answers(file, stdin_is_data);
    passphrase_source source;
    source.tries = terminal_tries;
    // The lambda holds a reference to the session, so the source must not be used after `token` is
    // gone.
    source.ask = [&token](passphrase_question question, held_passphrase& out) {
        const std::string label = quoted(token.token_label());
        // A key that is being made or taken has no handle yet: its URI names the token.
        const bool handle = !token.path().empty() && !token.path().starts_with("pkcs11:");
        std::string prompt =
            "PIN of the token " + label + (handle ? " (for " + shown_name(token.path()) + ")" : "") + ": ";
        // The state is queried at every question, not once when the source is built, so a warning
        // can change between tries.
        const std::string warning = pin_warning(token.pin_state());
        if (question == passphrase_question::current_again)
            prompt = "Wrong PIN" + (warning.empty() ? "" : "; " + warning) + "; try again.\n" + prompt;
        else if (!warning.empty())
            prompt = "Careful: " + warning + ".\n" + prompt;
        if (!ask_passphrase(prompt, out))
            throw error(error_kind::needs_passphrase, token.path(),
                        "needs the PIN of the token " + label +
                            ": there is no terminal to ask on; give it with --passphrase-file FILE",
                        ": ");
        return true;
    };
    return source;
}

void log_in_to(token_session& token, const std::string& passphrase_file, bool stdin_is_data) {
    // A locked PIN is said at once, rather than after a PIN was asked for in vain: the login refuses it
    // before trying any.
    if (token.needs_pin() && token.pin_state().locked) token.log_in({});
    if (!log_in_asking(token, token_pin(token, passphrase_file, stdin_is_data)))
        throw error(error_kind::cancelled, token.path(), "cancelled", ": ");
}

std::unique_ptr<token_session> open_token_key(const std::string& uri, const std::string& path,
                                              const std::string& passphrase_file, bool stdin_is_data) {
    auto token = std::make_unique<token_session>(uri, path);
    log_in_to(*token, passphrase_file, stdin_is_data);
    return token;
}

pkey_ptr token_public_half(const std::string& uri, const std::string& path, const std::string& passphrase_file) {
    token_session token(uri, path);
    // The key is tried first without a login; a failed or dismissed login never reaches the second
    // read below.
    if (token.public_key() == nullptr && !log_in_asking(token, token_pin(token, passphrase_file)))
        throw error(error_kind::cancelled, path, "cancelled", ": ");
    EVP_PKEY* key = token.public_key();
    // The session is destroyed on return, so the caller's pkey_ptr needs a reference of its own;
    // without it the pointer would release one it never took.
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1)
        throw error("cannot keep the key read from the token", error_kind::crypto_library);
    return pkey_ptr(key);
}

std::string token_named(std::string_view uri) {
    std::string_view path = uri.substr(0, uri.find('?'));
    if (path.starts_with("pkcs11:")) path.remove_prefix(std::string_view("pkcs11:").size());
    std::string label, serial;
    while (!path.empty()) {
        const std::string_view attribute = path.substr(0, path.find(';'));
        // The extra one steps over the ';', and the minimum covers the last attribute, which has
        // none. For "token=My%20Card;serial=12" the first pass removes 16 characters and leaves
        // "serial=12".
        path.remove_prefix(std::min(path.size(), attribute.size() + 1));
        if (attribute.starts_with("token=")) label = percent_decoded(attribute.substr(6));
        if (attribute.starts_with("serial=")) serial = percent_decoded(attribute.substr(7));
    }
    // The label wins whatever the order of attributes; the serial stands in when the label is
    // absent or empty.
    if (label.empty()) label = serial;
    return label.empty() ? "its token" : "the token " + quoted(label);
}

error no_passphrase_on_token(const std::string& path) {
    return error(error_kind::not_key_file, path,
                 "names a key on a token, which has no passphrase: the token's PIN guards it, and only the "
                 "token's own tools change that PIN");
}

}  // namespace varq::cli
