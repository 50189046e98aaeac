// Key pairs on a PKCS#11 token for varq to use: made there by varq, or made by the token's own tools. The
// private key never leaves the token; varq keeps a handle that names it (token_handle.h) and the public key
// to hand out, written as a key pair's two files are.
#pragma once

#include <varq/keys.h>
#include <varq/ossl.h>
#include <varq/token.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

// A key pair on a token, checked to unwrap a key wrapped for its public key.
struct token_key {
    // Names the private key alone: the token as the URI given named it (token= set to the label of the token
    // found), the key's id= and object= as the token has them, and type=private.
    std::string uri;
    pkey_ptr public_key;
};

// Opens the token `uri` names, to make a key on it: the URI names a token (token= or serial=) and is refused
// as a handle's would be (a module or a PIN in it); its object= and id=, when given, are the new key's label
// and id. Throws error about `path` (the messages' subject), as token_session's constructor does. The
// session is then logged in with log_in_asking, which names the token.
std::unique_ptr<token_session> open_token_for_new_key(std::string_view uri, const std::string& path);

// Makes an RSA pair of rsa_bits bits and exponent rsa_exponent on the token of `token` (opened by
// open_token_for_new_key and logged in): the private key on the token, private, sensitive, not extractable,
// able to decrypt and nothing else; the public key on the token, able to encrypt. It is labelled as the URI
// says, or token_key_label, with the URI's id or a fresh random one of token_key_id_size bytes. A key with
// that label or that id already on the token is refused (kind exists) before anything is made: a URI would
// then name two keys. Then calls `keep` with the new key (to write its files); when `keep` throws, or the
// new key fails its check, the pair is removed from the token again and the throw goes on. Returns the key
// kept.
token_key generate_token_key(token_session& token, const std::function<void(const token_key&)>& keep);

// The key that `token` names (a session on a handle's URI, logged in), made by the token's own tools: checked
// as a login checks it (an RSA key of rsa_bits bits that may decrypt and matches its public half), and by
// unwrapping a key wrapped for its public key. Throws error of kind not_key_file when the key has neither
// an id nor a label for a handle to name it by.
token_key existing_token_key(token_session& token);

// Writes the files of a token key as generate_key_files writes a pair: the handle of `key.uri` as the
// private key file (mode 0600), its public key as the public key file, under the names of the local date at
// `when` (by default now) in `dir`; both or neither, an existing file replaced only with `replace`. Returns
// the names written.
key_file_names write_token_key_files(const token_key& key, const std::string& dir, bool replace,
                                     std::optional<std::time_t> when = std::nullopt,
                                     const std::function<bool()>& keep_going = {});

}  // namespace varq
