#include "token_internal.h"

#include <varq/error.h>
#include <varq/format.h>
#include <varq/token_handle.h>
#include "oaep_internal.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <memory>
#include <vector>

namespace varq {

namespace {

using uri_ptr = std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)>;

// The modules the system registered, initialised for as long as this lives.
struct modules_holder {
    CK_FUNCTION_LIST** list = p11_kit_modules_load_and_initialize(0);
    modules_holder() {
        if (list == nullptr)
            throw error(std::string("cannot load the PKCS#11 modules: ") + p11_kit_message(), error_kind::cannot_read);
    }
    ~modules_holder() { p11_kit_modules_finalize_and_release(list); }
    modules_holder(const modules_holder&) = delete;
    modules_holder& operator=(const modules_holder&) = delete;
};

// A session on one token, closed (and so logged out) when this ends.
struct session_holder {
    CK_FUNCTION_LIST* module = nullptr;
    CK_SESSION_HANDLE handle = 0;
    bool logged_in = false;
    ~session_holder() {
        if (module == nullptr) return;
        if (logged_in) module->C_Logout(handle);
        module->C_CloseSession(handle);
    }
};

[[noreturn]] void token_failure(const std::string& what, CK_RV rv) {
    throw error(what + ": " + p11_kit_strerror(rv), error_kind::cannot_read);
}

uri_ptr parse_uri(std::string_view text) {
    token_handle_text(text);  // the refusals of a handle
    uri_ptr uri{p11_kit_uri_new(), p11_kit_uri_free};
    const std::string copy(text);
    if (!uri || p11_kit_uri_parse(copy.c_str(), P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK)
        throw error("cannot read the pkcs11: URI", error_kind::not_key_file);
    return uri;
}

// Opens a session on the first token present that `uri` matches.
void open_session(const modules_holder& modules, P11KitUri* uri, session_holder& session) {
    for (CK_FUNCTION_LIST** m = modules.list; *m != nullptr; ++m) {
        CK_ULONG count = 0;
        if ((*m)->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        if ((*m)->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if ((*m)->C_GetTokenInfo(slots[i], &info) != CKR_OK || !p11_kit_uri_match_token_info(uri, &info)) continue;
            if (CK_RV rv = (*m)->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle);
                rv != CKR_OK)
                token_failure("cannot open a session on the token", rv);
            session.module = *m;
            return;
        }
    }
    throw error("no token present matches the key's pkcs11: URI", error_kind::not_found);
}

void log_in(session_holder& session, std::string_view pin) {
    secret_string copy(pin);
    CK_RV rv =
        session.module->C_Login(session.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size());
    if (rv == CKR_PIN_INCORRECT) throw error("the PIN is wrong", error_kind::wrong_passphrase);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) token_failure("cannot log in to the token", rv);
    session.logged_in = true;
}

CK_OBJECT_HANDLE find_private_key(const session_holder& session, P11KitUri* uri) {
    CK_ULONG n = 0;
    CK_ATTRIBUTE* given = p11_kit_uri_get_attributes(uri, &n);
    std::vector<CK_ATTRIBUTE> match(given, given + n);
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    if (p11_kit_uri_get_attribute(uri, CKA_CLASS) == nullptr)
        match.push_back({CKA_CLASS, &private_class, sizeof private_class});
    CK_FUNCTION_LIST* m = session.module;
    if (CK_RV rv = m->C_FindObjectsInit(session.handle, match.data(), match.size()); rv != CKR_OK)
        token_failure("cannot search the token", rv);
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = m->C_FindObjects(session.handle, found, 2, &count);
    m->C_FindObjectsFinal(session.handle);
    if (rv != CKR_OK) token_failure("cannot search the token", rv);
    if (count == 0) throw error("the token holds no private key that the pkcs11: URI names", error_kind::not_found);
    if (count > 1) throw error("the pkcs11: URI names more than one private key", error_kind::not_key_file);
    return found[0];
}

// Refuses a key that varq files cannot use: not RSA, a modulus of another size, or no right to decrypt.
void check_key(const session_holder& session, CK_OBJECT_HANDLE key) {
    CK_KEY_TYPE type = 0;
    CK_BBOOL can_decrypt = CK_FALSE;
    unsigned char modulus[2 * wrapped_key_size];
    CK_ATTRIBUTE want[] = {{CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_DECRYPT, &can_decrypt, sizeof can_decrypt},
                           {CKA_MODULUS, modulus, sizeof modulus}};
    CK_RV rv = session.module->C_GetAttributeValue(session.handle, key, want, 3);
    if (want[0].ulValueLen != sizeof type || type != CKK_RSA)
        throw error("the key on the token is not an RSA key", error_kind::not_key_file);
    if (rv != CKR_OK) token_failure("cannot read the key's attributes on the token", rv);
    if (can_decrypt != CK_TRUE)
        throw error("the key on the token may not decrypt (its CKA_DECRYPT is false)", error_kind::not_key_file);
    std::size_t size = want[2].ulValueLen, skip = 0;
    while (skip < size && modulus[skip] == 0) ++skip;
    std::size_t bits = (size - skip) * 8;
    for (unsigned char top = skip < size ? modulus[skip] : 0; bits > 0 && !(top & 0x80); top <<= 1) --bits;
    if (bits != rsa_bits)
        throw error("the key on the token has a " + std::to_string(bits) + "-bit modulus; varq files need a " +
                        std::to_string(rsa_bits) + "-bit RSA key",
                    bits < rsa_bits ? error_kind::weak_key : error_kind::not_key_file);
}

// C_Decrypt of `wrapped` with `mechanism` into `out`; the token's code, with CKR_OK for success.
CK_RV decrypt(const session_holder& session, CK_OBJECT_HANDLE key, CK_MECHANISM& mechanism, std::string_view wrapped,
              secret_string& out) {
    CK_FUNCTION_LIST* m = session.module;
    if (CK_RV rv = m->C_DecryptInit(session.handle, &mechanism, key); rv != CKR_OK) return rv;
    out.assign(wrapped_key_size, '\0');
    CK_ULONG len = out.size();
    std::string in(wrapped);
    CK_RV rv = m->C_Decrypt(session.handle, reinterpret_cast<CK_BYTE*>(in.data()), in.size(),
                            reinterpret_cast<CK_BYTE*>(out.data()), &len);
    out.resize(rv == CKR_OK ? len : 0);
    return rv;
}

bool refused_parameters(CK_RV rv) {
    return rv == CKR_ARGUMENTS_BAD || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_MECHANISM_INVALID;
}

secret_string unwrap_on_token(const session_holder& session, CK_OBJECT_HANDLE key, std::string_view wrapped,
                              const std::string& about) {
    CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM oaep{CKM_RSA_PKCS_OAEP, &params, sizeof params};
    secret_string out;
    CK_RV rv = decrypt(session, key, oaep, wrapped, out);
    if (rv == CKR_OK) return out;
    if (!refused_parameters(rv)) throw_key_mismatch(about);
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    if (decrypt(session, key, raw, wrapped, out) != CKR_OK || out.size() > wrapped_key_size) throw_key_mismatch(about);
    out.insert(0, wrapped_key_size - out.size(), '\0');  // a token may drop the leading zeros
    return oaep_sha256_decode(out, about);
}

}  // namespace

secret_string token_unwrap(std::string_view uri_text, std::string_view pin, std::string_view wrapped,
                           const std::string& about) {
    if (wrapped.size() != wrapped_key_size) throw_key_mismatch(about);
    uri_ptr uri = parse_uri(uri_text);
    modules_holder modules;
    session_holder session;
    open_session(modules, uri.get(), session);
    log_in(session, pin);
    CK_OBJECT_HANDLE key = find_private_key(session, uri.get());
    check_key(session, key);
    return unwrap_on_token(session, key, wrapped, about);
}

}  // namespace varq
