/*
 * Opens a session on the PKCS#11 token a pkcs11: URI names, logs in with a PIN and has the token
 * unwrap keys with its RSA key. open_token parses the URI, finds the token and reads the public
 * key if it shows before the login; log_in then finds the private key, and unwrap decrypts with
 * it, by the token's own OAEP or by raw RSA with the padding decoded in software. These steps
 * share one token_session::state, whose lock the session's methods take before they use the token;
 * the helpers below do not lock it themselves.
 */
#include <varq/token.h>

#include <varq/error.h>
#include <varq/format.h>
#include <varq/passphrase.h>
#include <varq/token_handle.h>
#include "oaep_internal.h"
#include "ossl_internal.h"
#include "token_internal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <mutex>
#include <utility>
#include <vector>

namespace varq {

error token_error(const token_session::state& s, error_kind kind, const std::string& why) {
    return error(kind, s.path, why, ": ");
}

[[noreturn]] void token_failure(const token_session::state& s, const std::string& what, CK_RV rv) {
    throw token_error(s, error_kind::token_failed, what + " (" + p11_kit_strerror(rv) + ")");
}

namespace {

// A label as the token keeps it (padded with spaces to its field's size) as text; a field a URI leaves out
// is all zeros.
std::string padded_text(const unsigned char* text, std::size_t size) {
    std::string out(reinterpret_cast<const char*>(text), size);
    // Cuts after the last character that is neither a space nor a NUL: "My Card" padded to 32
    // bytes has it at 6 and is cut from 7. In a field of nothing but padding the search gives
    // npos, which wraps to 0 with the + 1, so the text becomes empty.
    out.erase(out.find_last_not_of(std::string_view(" \0", 2)) + 1);
    return out;
}

// The token the URI names, in words: "the token 'My Card'", or "its token" when the URI names none.
std::string token_in_words(P11KitUri* uri) {
    const CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(uri);
    std::string label = padded_text(info->label, sizeof info->label);
    if (label.empty()) label = padded_text(info->serialNumber, sizeof info->serialNumber);
    return label.empty() ? "the key's token" : "the token " + quoted(label);
}

uri_ptr parse_uri(std::string_view text, const std::string& path, bool for_new_key) {
    // Called for their refusals alone: the URI is parsed afresh below.
    if (for_new_key)
        check_new_token_key_uri(text, path);
    else
        token_handle_text(text, path);  // the refusals of a handle
    uri_ptr uri{p11_kit_uri_new(), p11_kit_uri_free};
    // p11-kit reads up to a NUL, which a string_view does not promise.
    const std::string copy(text);
    if (!uri || p11_kit_uri_parse(copy.c_str(), P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK)
        throw error(error_kind::not_key_file, path, "holds a pkcs11: URI that cannot be read");
    return uri;
}

// Opens a session on the first token present that the URI matches.
void open_session(token_session::state& s) {
    // The list ends with a null pointer. A module that cannot list its slots is passed over, so it
    // does not hide a token behind another module; once a token matches, though, a failure to open
    // the session ends the search.
    for (CK_FUNCTION_LIST** m = s.modules.list; *m != nullptr; ++m) {
        CK_ULONG count = 0;
        if ((*m)->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        // The first call only asked for the count. This one sets it again, so the loop covers the
        // slots really filled in; if more tokens have appeared meanwhile, the call fails and the
        // module is skipped.
        if ((*m)->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if ((*m)->C_GetTokenInfo(slots[i], &info) != CKR_OK || !p11_kit_uri_match_token_info(s.uri.get(), &info))
                continue;
            // PKCS#11 demands CKF_SERIAL_SESSION for every session; read-write is added only for a
            // new key, which has to be created on the token.
            const CK_FLAGS flags = CKF_SERIAL_SESSION | (s.for_new_key ? CKF_RW_SESSION : 0);
            if (CK_RV rv = (*m)->C_OpenSession(slots[i], flags, nullptr, nullptr, &s.session); rv != CKR_OK)
                token_failure(s, "cannot open a session on " + token_in_words(s.uri.get()), rv);
            // Set only once the session is open: the destructor of the state takes a null module
            // to mean that there is nothing to close.
            s.module = *m;
            s.slot = slots[i];
            s.label = padded_text(info.label, sizeof info.label);
            s.needs_login = (info.flags & CKF_LOGIN_REQUIRED) != 0;
            return;
        }
    }
    throw token_error(s, error_kind::token_absent,
                      token_in_words(s.uri.get()) + " is not present: insert it and try again");
}

// The objects of class `cls` that the URI's attributes match, up to two.
std::vector<CK_OBJECT_HANDLE> find_objects(const token_session::state& s, CK_OBJECT_CLASS cls) {
    CK_ULONG n = 0;
    CK_ATTRIBUTE* given = p11_kit_uri_get_attributes(s.uri.get(), &n);
    std::vector<CK_ATTRIBUTE> match;
    // The URI's own class is dropped because the caller chooses it: the same URI serves to find
    // both the public and the private object.
    for (CK_ULONG i = 0; i < n; ++i)
        if (given[i].type != CKA_CLASS) match.push_back(given[i]);
    match.push_back({CKA_CLASS, &cls, sizeof cls});
    return find_matching(s, std::move(match));
}

// The one object of class `cls` the URI names, or 0 when there is none.
CK_OBJECT_HANDLE find_one(const token_session::state& s, CK_OBJECT_CLASS cls) {
    std::vector<CK_OBJECT_HANDLE> found = find_objects(s, cls);
    // Two matches are enough to know that the URI is ambiguous, so the search need not count them
    // all. Taking the first instead could pick the wrong key.
    if (found.size() > 1)
        throw token_error(s, error_kind::not_key_file,
                          "its URI names more than one key on " + token_in_words(s.uri.get()) +
                              "; an id= or object= in it tells them apart");
    // PKCS#11 reserves 0 as the invalid handle, so it cannot be mistaken for an object.
    return found.empty() ? 0 : found.front();
}

// A key's type, modulus and public exponent, and whether it may decrypt.
struct key_attributes {
    CK_KEY_TYPE type = 0;
    CK_BBOOL can_decrypt = CK_FALSE;
    std::string modulus, exponent;
};

key_attributes read_attributes(const token_session::state& s, CK_OBJECT_HANDLE key, bool is_private) {
    key_attributes a;
    // Room for twice wrapped_key_size, so that a larger modulus can still be read and then refused
    // by its bit length in public_key_of, with a clearer message than a failed read.
    a.modulus.assign(2 * wrapped_key_size, '\0');
    a.exponent.assign(16, '\0');
    CK_ATTRIBUTE want[] = {{CKA_KEY_TYPE, &a.type, sizeof a.type},
                           {CKA_MODULUS, a.modulus.data(), a.modulus.size()},
                           {CKA_PUBLIC_EXPONENT, a.exponent.data(), a.exponent.size()},
                           {CKA_DECRYPT, &a.can_decrypt, sizeof a.can_decrypt}};
    // CKA_DECRYPT stands last so that the count can leave it out. Without it can_decrypt stays
    // CK_FALSE, which means "not asked" and must not be taken as the token's answer.
    CK_RV rv = s.module->C_GetAttributeValue(s.session, key, want, is_private ? 4 : 3);
    // Looked at before `rv`, because a key of another type has no modulus and makes the whole call
    // fail although its type was read. CKK_RSA is 0, the starting value of a.type, so a call that
    // filled in nothing can pass here and is reported by `rv` below.
    if (want[0].ulValueLen != sizeof a.type || a.type != CKK_RSA)
        throw token_error(s, error_kind::not_key_file, "the key on the token is not an RSA key");
    if (rv != CKR_OK) token_failure(s, "cannot read the key's attributes on " + token_in_words(s.uri.get()), rv);
    // The buffers shrink to the lengths the token wrote. The numbers are big-endian, so each zero
    // byte left at the end would multiply the value by 256.
    a.modulus.resize(want[1].ulValueLen);
    a.exponent.resize(want[2].ulValueLen);
    return a;
}

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

// The public key of `a`, refused unless its modulus has rsa_bits bits.
pkey_ptr public_key_of(const token_session::state& s, const key_attributes& a) {
    auto bn = [](const std::string& big_endian) {
        return bn_ptr(BN_bin2bn(reinterpret_cast<const unsigned char*>(big_endian.data()),
                                static_cast<int>(big_endian.size()), nullptr));
    };
    bn_ptr n = bn(a.modulus), e = bn(a.exponent);
    if (!n || !e) throw error("out of memory", error_kind::crypto_library);
    // BN_num_bits counts from the highest set bit, so leading zero bytes from the token do not
    // change the result.
    if (int bits = BN_num_bits(n.get()); bits != static_cast<int>(rsa_bits))
        throw token_error(s, bits < static_cast<int>(rsa_bits) ? error_kind::weak_key : error_kind::not_key_file,
                          "the key on the token has a " + std::to_string(bits) + "-bit modulus; varq files need a " +
                              std::to_string(rsa_bits) + "-bit RSA key");
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build{OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free};
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params{nullptr, OSSL_PARAM_free};
    // If any step fails `params` stays null, and the single check further down reports it.
    if (build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
        params.reset(OSSL_PARAM_BLD_to_param(build.get()));
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw_openssl("cannot read the key on the token");
    return pkey_ptr(key);
}

}  // namespace

// Reads the key's public half: from its public key object, else from the private key when the token shows
// it. Without either, it is read at the login, from the private key.
void read_public_key(token_session::state& s) {
    // When neither object shows on a token that needs a login, public_key stays null without an
    // error, since private objects are hidden until then; find_private_key fills it in later.
    if (CK_OBJECT_HANDLE pub = find_one(s, CKO_PUBLIC_KEY); pub != 0)
        s.public_key = public_key_of(s, read_attributes(s, pub, false));
    else if (CK_OBJECT_HANDLE pri = find_one(s, CKO_PRIVATE_KEY); pri != 0)
        s.public_key = public_key_of(s, read_attributes(s, pri, false));
    else if (!s.needs_login)
        throw token_error(s, error_kind::not_found, token_in_words(s.uri.get()) + " holds no such key");
}

// After the login: the private key, which must be able to decrypt and match the public half.
void find_private_key(token_session::state& s) {
    s.key = find_one(s, CKO_PRIVATE_KEY);
    if (s.key == 0)
        throw token_error(s, error_kind::not_found, token_in_words(s.uri.get()) + " holds no such private key");
    const key_attributes a = read_attributes(s, s.key, true);
    if (a.can_decrypt != CK_TRUE)
        throw token_error(s, error_kind::not_key_file,
                          "the key on the token may not decrypt (the token's CKA_DECRYPT for it is false)");
    pkey_ptr pub = public_key_of(s, a);
    // The two objects were matched only by the URI's attributes, which unrelated keys can share.
    // Without the comparison, content could be encrypted to a public key that this private key
    // cannot open.
    if (!s.public_key)
        s.public_key = std::move(pub);
    else if (EVP_PKEY_eq(s.public_key.get(), pub.get()) != 1)
        throw token_error(s, error_kind::not_key_file,
                          "the private key and the public key on the token do not belong together");
}

namespace {

token_pin_state read_pin_state(const token_session::state& s) {
    CK_TOKEN_INFO info{};
    token_pin_state state;
    // The flags are fetched anew each time because a wrong PIN changes them. A token that does not
    // answer gives the default state instead of an error; C_Login can still report a locked PIN
    // itself.
    if (s.module->C_GetTokenInfo(s.slot, &info) != CKR_OK) return state;
    state.count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    state.final_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    state.locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
    return state;
}

[[noreturn]] void throw_pin_locked(const token_session::state& s) {
    throw token_error(s, error_kind::pin_locked,
                      "the PIN of the token " + quoted(s.label) +
                          " is locked; only the token's own tools unlock it (with its PUK or SO PIN)");
}

// The words after a wrong PIN, as the token tells how many tries are left.
[[noreturn]] void throw_wrong_pin(const token_session::state& s) {
    const token_pin_state pin = read_pin_state(s);
    // The PIN just refused may have been the one that locked the token. The error is then
    // pin_locked, which log_in_asking does not answer with another question.
    if (pin.locked) throw_pin_locked(s);
    const std::string warning = pin_warning(pin);
    throw token_error(s, error_kind::wrong_passphrase,
                      "wrong PIN for the token " + quoted(s.label) + (warning.empty() ? "" : "; " + warning));
}

// C_Decrypt of `wrapped` with `mechanism` into `out`; the token's code, with CKR_OK for success.
CK_RV decrypt(const token_session::state& s, CK_MECHANISM& mechanism, std::string_view wrapped, secret_string& out) {
    CK_FUNCTION_LIST* m = s.module;
    if (CK_RV rv = m->C_DecryptInit(s.session, &mechanism, s.key); rv != CKR_OK) return rv;
    out.assign(wrapped_key_size, '\0');
    CK_ULONG len = out.size();
    // C_Decrypt takes a pointer to non-const bytes, hence the copy.
    std::string in(wrapped);
    CK_RV rv = m->C_Decrypt(s.session, reinterpret_cast<CK_BYTE*>(in.data()), in.size(),
                            reinterpret_cast<CK_BYTE*>(out.data()), &len);
    // On success `len` is the real length of the result, which with OAEP is shorter than the
    // buffer; on failure nothing of the buffer is passed on.
    out.resize(rv == CKR_OK ? len : 0);
    return rv;
}

// These codes are read as the token refusing the mechanism or its parameters rather than this
// ciphertext. They alone send unwrap on to raw RSA.
bool refused_parameters(CK_RV rv) {
    return rv == CKR_ARGUMENTS_BAD || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_MECHANISM_INVALID;
}

}  // namespace

namespace {

// PKCS#11 modules are the process's: p11-kit counts the users of each, but a module finalised on one thread
// while another initialises it can show that one no token for a moment. Loading and finalising are rare and
// quick, so they take turns.
std::mutex& module_turns() {
    static std::mutex turns;
    return turns;
}

CK_FUNCTION_LIST** load_modules() {
    std::lock_guard turn(module_turns());
    return p11_kit_modules_load_and_initialize(0);
}

}  // namespace

modules_holder::modules_holder() : list(load_modules()) {
    // Throwing from the constructor means the destructor does not run, so a null list is never
    // handed back to p11-kit.
    if (list == nullptr)
        throw error(std::string("cannot load the PKCS#11 modules: ") + p11_kit_message(), error_kind::token_failed);
}

modules_holder::~modules_holder() {
    std::lock_guard turn(module_turns());
    p11_kit_modules_finalize_and_release(list);
}

token_session::state::~state() {
    // Null when opening failed before there was a session. The logout comes before the close
    // because it needs the open session.
    if (module == nullptr) return;
    if (logged_in) module->C_Logout(session);
    module->C_CloseSession(session);
}

std::vector<CK_OBJECT_HANDLE> find_matching(const token_session::state& s, std::vector<CK_ATTRIBUTE> match,
                                            CK_ULONG most) {
    CK_FUNCTION_LIST* m = s.module;
    if (CK_RV rv = m->C_FindObjectsInit(s.session, match.data(), match.size()); rv != CKR_OK)
        token_failure(s, "cannot search " + token_in_words(s.uri.get()), rv);
    std::vector<CK_OBJECT_HANDLE> found(most);
    CK_ULONG count = 0;
    CK_RV rv = m->C_FindObjects(s.session, found.data(), most, &count);
    // Ended before `rv` is looked at: a session allows one search at a time, and one left open
    // would make the next C_FindObjectsInit fail.
    m->C_FindObjectsFinal(s.session);
    if (rv != CKR_OK) token_failure(s, "cannot search " + token_in_words(s.uri.get()), rv);
    found.resize(count);
    return found;
}

std::unique_ptr<token_session::state> open_token(std::string_view uri, const std::string& path, bool for_new_key) {
    auto s = std::make_unique<token_session::state>();
    s->path = path;
    s->for_new_key = for_new_key;
    s->uri = parse_uri(uri, path, for_new_key);
    open_session(*s);
    // A key still to be made has no public half to read. If this throws, the state's destructor
    // closes the session just opened.
    if (!for_new_key) read_public_key(*s);
    return s;
}

token_session::token_session(std::string_view uri, const std::string& path) : s_(open_token(uri, path, false)) {}

token_session::token_session(std::unique_ptr<state> opened) : s_(std::move(opened)) {}

// Defined here, where `state` is a complete type, as unique_ptr needs in order to delete it.
token_session::~token_session() = default;

const std::string& token_session::token_label() const { return s_->label; }
const std::string& token_session::path() const { return s_->path; }
EVP_PKEY* token_session::public_key() const { return s_->public_key.get(); }
token_pin_state token_session::pin_state() const {
    std::lock_guard hold(s_->lock);
    return read_pin_state(*s_);
}
bool token_session::needs_pin() const {
    std::lock_guard hold(s_->lock);
    return s_->needs_login && !s_->logged_in;
}

void token_session::log_in(std::string_view pin) {
    std::lock_guard hold(s_->lock);
    state& s = *s_;
    if (s.needs_login && !s.logged_in) {
        if (pin.size() > max_passphrase_size) throw error("the PIN is too long", error_kind::unusable_passphrase);
        // Checked first so that a PIN already known to be locked is reported without sending
        // another one.
        if (read_pin_state(s).locked) throw_pin_locked(s);
        secret_string copy(pin);
        CK_RV rv = s.module->C_Login(s.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size());
        if (rv == CKR_PIN_INCORRECT) throw_wrong_pin(s);
        if (rv == CKR_PIN_LOCKED) throw_pin_locked(s);
        // In PKCS#11 a login holds for all of the process's sessions on a token, so one made
        // through another session counts as success.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            token_failure(s, "cannot log in to the token " + quoted(s.label), rv);
        s.logged_in = true;
    }
    // Outside the block above, so that a token without a login gets its key looked up too. A key
    // already found is not searched for again.
    if (s.key == 0 && !s.for_new_key) find_private_key(s);
}

secret_string token_session::unwrap(std::string_view wrapped, const std::string& about) {
    if (wrapped.size() != wrapped_key_size) throw_key_mismatch(about);
    std::lock_guard hold(s_->lock);
    if (s_->needs_login && !s_->logged_in)
        throw token_error(*s_, error_kind::needs_passphrase, "needs the PIN of its token");
    // A token that needs no PIN may come here without log_in having been called.
    if (s_->key == 0) find_private_key(*s_);
    // SHA-256 for both hashes and an empty label, the same choices as oaep_sha256_decode makes by
    // default, so both ways accept the same wrapped keys.
    CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM oaep{CKM_RSA_PKCS_OAEP, &params, sizeof params};
    secret_string out;
    if (!s_->raw_only) {
        CK_RV rv = decrypt(*s_, oaep, wrapped, out);
        if (rv == CKR_OK) return out;
        // The token's code is dropped on purpose: the caller gets the same failure whatever went
        // wrong in the decryption.
        if (!refused_parameters(rv)) throw_key_mismatch(about);
        s_->raw_only = true;  // asked once per session
    }
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    if (decrypt(*s_, raw, wrapped, out) != CKR_OK || out.size() > wrapped_key_size) throw_key_mismatch(about);
    // The size check above keeps this subtraction from wrapping. A result one byte short gets one
    // zero in front; a well-formed one starts with a zero byte, and the decoder insists on both
    // that byte and the full length.
    out.insert(0, wrapped_key_size - out.size(), '\0');  // a token may drop the leading zeros
    return oaep_sha256_decode(out, about);
}

std::string pin_warning(const token_pin_state& pin) {
    // Tested first, as the more urgent warning when a token sets both flags.
    if (pin.final_try) return "one more wrong PIN locks it";
    if (pin.count_low) return "few tries are left before the token locks it";
    return "";
}

bool log_in_asking(token_session& token, const passphrase_source& source) {
    if (!token.needs_pin()) {
        // No PIN is sent, as none is needed; the call still finds the private key and checks it.
        token.log_in({});
        return true;
    }
    if (!source.ask) throw error(error_kind::needs_passphrase, token.path(), "needs the PIN of its token", ": ");
    held_passphrase pin;
    for (int answers = 1;; ++answers) {
        pin.wipe();
        if (!source.ask(answers == 1 ? passphrase_question::current : passphrase_question::current_again, pin))
            return false;
        try {
            token.log_in(pin.view());
            return true;
        } catch (const error& e) {
            // With tries at 3 the third wrong PIN is thrown to the caller. Counting starts at 1,
            // so 0 never matches and the questions go on until the PIN is right, the user cancels
            // or another error, such as a locked PIN, ends them.
            if (e.kind != error_kind::wrong_passphrase || answers == source.tries) throw;
        }
    }
}

}  // namespace varq
