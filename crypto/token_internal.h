// The inside of a token session (token.h): what the session holds, for the core's own use.
#pragma once

#include <varq/error.h>
#include <varq/token.h>

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varq {

using uri_ptr = std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)>;

// The modules the system registered with p11-kit, initialised for as long as this lives.
struct modules_holder {
    CK_FUNCTION_LIST** list;
    modules_holder();
    ~modules_holder();
    modules_holder(const modules_holder&) = delete;
    modules_holder& operator=(const modules_holder&) = delete;
};

struct token_session::state {
    modules_holder modules;  // first made, last gone: the session below ends before the modules do
    std::string path;        // the handle file, for the messages
    uri_ptr uri{nullptr, p11_kit_uri_free};
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    std::string label;         // the token's
    bool needs_login = false;  // the token needs a PIN to use its keys
    bool logged_in = false;
    bool raw_only = false;     // the token refused OAEP with SHA-256: raw RSA, decoded here
    bool for_new_key = false;  // opened read-write to make a key on the token: no key to find at the login
    CK_OBJECT_HANDLE key = 0;  // the private key, found once logged in
    pkey_ptr public_key;
    std::mutex lock;  // the session is used by one thread at a time

    state() = default;
    ~state();
    state(const state&) = delete;
    state& operator=(const state&) = delete;
};

// The state of a session on the key `uri` names, as token_session's constructor opens it (its public half
// read); with `for_new_key`, on the token alone that `uri` names (check_new_token_key_uri), opened read-write.
std::unique_ptr<token_session::state> open_token(std::string_view uri, const std::string& path, bool for_new_key);

// The objects on the session's token that match every attribute of `match`, up to `most`.
std::vector<CK_OBJECT_HANDLE> find_matching(const token_session::state& s, std::vector<CK_ATTRIBUTE> match,
                                            CK_ULONG most = 2);

// Reads the public half of the key the session's URI names, when the token shows it without a login.
void read_public_key(token_session::state& s);

// After the login: the private key the session's URI names, which must be able to decrypt and match the
// public half.
void find_private_key(token_session::state& s);

// A failure about the session's handle file, "'key.pem': the token ...", or the sentence alone without one.
error token_error(const token_session::state& s, error_kind kind, const std::string& why);
// The same for a call the token refused with `rv` (kind token_failed).
[[noreturn]] void token_failure(const token_session::state& s, const std::string& what, CK_RV rv);

}  // namespace varq
