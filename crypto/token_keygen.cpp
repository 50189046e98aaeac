/*
 * Makes an RSA key pair on a PKCS#11 token, or takes up one already there, and writes the pair of
 * files that stand for it. Both ways need a session that is logged in, and both end in a trial
 * unwrap and a token_key: the URI that names the key, with a shared reference to its public half.
 * A new pair is provisional: it is destroyed on any exception until the caller's `keep` has
 * returned. On the way the session's state is moved from the bare token to the new key, so the
 * lookups that serve an opened handle serve here too. write_token_key_files then needs only the
 * token_key, not the session.
 */
#include <varq/token_keys.h>

#include <varq/envelope.h>
#include <varq/error.h>
#include <varq/format.h>
#include <varq/token_handle.h>
#include "envelope_internal.h"
#include "keys_internal.h"
#include "ossl_internal.h"
#include "token_internal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace varq {

namespace {

using state = token_session::state;

std::string token_in_words(const state& s) { return "the token " + quoted(s.label); }

// Comes before the first search or key generation, so a missing login ends as needs_passphrase and
// not as a refusal from the token halfway through.
void refuse_without_login(token_session& token) {
    if (token.needs_pin()) throw error(error_kind::needs_passphrase, token.path(), "needs the PIN of its token", ": ");
}

// The bytes of the URI's attribute `type`, or empty when it has none.
std::string uri_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
    const CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type);
    // Copied by length: an id is binary, may hold zero bytes and has no terminator.
    return a == nullptr || a->pValue == nullptr ? std::string()
                                                : std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

// The bytes of the key's attribute `type`, or empty when the token shows none.
std::string key_attribute(const state& s, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
    // With a null pValue the first call only asks for the length; the second fetches the bytes.
    CK_ATTRIBUTE a{type, nullptr, 0};
    // The length is the token's word, so it is bounded before it sizes a buffer.
    // CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, marks an attribute the token does not
    // show.
    if (s.module->C_GetAttributeValue(s.session, key, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen > max_token_handle_size)
        return {};
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    if (s.module->C_GetAttributeValue(s.session, key, &a, 1) != CKR_OK) return {};
    // The second call sets the length again, and it may be shorter than the first answer.
    value.resize(a.ulValueLen);
    return value;
}

// An id as a URI writes it: "%01%A7".
std::string id_in_words(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: byte 0xA7 gives the indexes 10 and 7, so "%A7", where a signed
    // char would give a negative index.
    for (unsigned char c : id) out += {'%', hex[c >> 4], hex[c & 15]};
    return out;
}

// What the new key is called on the token: the URI's label and id, or token_key_label and a random id.
struct key_names {
    std::string label, id;
};

key_names new_key_names(const state& s) {
    key_names n{uri_attribute(s.uri.get(), CKA_LABEL), uri_attribute(s.uri.get(), CKA_ID)};
    if (n.label.empty()) n.label = token_key_label;
    if (n.id.empty()) {
        n.id.assign(token_key_id_size, '\0');
        // Checked because the id is still all zero bytes until this succeeds.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(n.id.data()), static_cast<int>(n.id.size())) != 1)
            throw_openssl("cannot make an id for the key");
    }
    return n;
}

// Refuses a label or an id that an object on the token has already: one URI would then name two keys.
void refuse_taken(const state& s, key_names& n) {
    // PKCS#11 itself lets objects share a label or an id. The search gives no class, so a
    // certificate or a lone public key counts as well; one match is enough.
    if (!find_matching(s, {{CKA_LABEL, n.label.data(), n.label.size()}}, 1).empty())
        throw error(error_kind::exists, s.path,
                    token_in_words(s) + " already holds a key labelled " + quoted(n.label) +
                        "; give the new key another label with object= in the URI",
                    ": ");
    // Tested apart from the label, because a URI may name a key by its id alone.
    if (!find_matching(s, {{CKA_ID, n.id.data(), n.id.size()}}, 1).empty())
        throw error(error_kind::exists, s.path,
                    token_in_words(s) + " already holds a key with the id " + id_in_words(n.id) +
                        "; give the new key another id= in the URI, or none for a random one",
                    ": ");
}

// A pair just made on the token, removed from it again unless it is kept.
struct new_pair {
    // A reference, so the session's state must outlive this guard.
    const state& s;
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    bool kept = false;

    explicit new_pair(const state& session) : s(session) {}
    new_pair(const new_pair&) = delete;
    new_pair& operator=(const new_pair&) = delete;
    ~new_pair() {
        if (kept) return;
        // Zero means that no object was made. The result is ignored: this usually runs while an
        // exception is on its way, and that one tells the cause.
        for (CK_OBJECT_HANDLE object : {private_key, public_key})
            if (object != 0) s.module->C_DestroyObject(s.session, object);
    }
};

void generate_pair(const state& s, key_names& n, new_pair& made) {
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = rsa_bits;
    std::string exponent;  // big-endian, as a token takes a big integer
    // Puts the low byte in first and each higher one before it, with no leading zeros: 65537 would
    // become 01 00 01.
    for (unsigned value = rsa_exponent; value != 0; value >>= 8) exponent.insert(exponent.begin(), char(value & 0xff));
    // CKA_TOKEN makes the object outlast the session; CKA_PRIVATE off lets the public half be read
    // without a login.
    CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &no, sizeof no},
                                      {CKA_ENCRYPT, &yes, sizeof yes},
                                      {CKA_VERIFY, &no, sizeof no},
                                      {CKA_WRAP, &no, sizeof no},
                                      {CKA_MODULUS_BITS, &bits, sizeof bits},
                                      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                      {CKA_LABEL, n.label.data(), n.label.size()},
                                      {CKA_ID, n.id.data(), n.id.size()}};
    // Sensitive and not extractable: the token will not give out the private key's value, so no
    // copy can be made through it. Label and id are the same as in the public half, which ties the
    // two together.
    CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_EXTRACTABLE, &no, sizeof no},
                                       {CKA_DECRYPT, &yes, sizeof yes},   {CKA_SIGN, &no, sizeof no},
                                       {CKA_UNWRAP, &no, sizeof no},      {CKA_LABEL, n.label.data(), n.label.size()},
                                       {CKA_ID, n.id.data(), n.id.size()}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    if (CK_RV rv = s.module->C_GenerateKeyPair(s.session, &mechanism, public_template, std::size(public_template),
                                               private_template, std::size(private_template), &made.public_key,
                                               &made.private_key);
        rv != CKR_OK)
        token_failure(s, "cannot make an RSA key pair on " + token_in_words(s), rv);
}

// The URI that names the key `label`/`id` on the session's token alone: the token as the session's URI names
// it (by the label of the token found, when it gave none), the key's id and label, type=private.
std::string precise_uri(const state& s, std::string label, std::string id) {
    if (label.empty() && id.empty())
        throw error(error_kind::not_key_file, s.path,
                    "the key on the token has neither a label nor an id, so no handle can name it; give it one "
                    "with the token's own tools",
                    ": ");
    // Built from an empty URI, so only the token's fields and the three attributes below get in;
    // anything else the session's URI carried, such as a PIN, stays out.
    uri_ptr uri{p11_kit_uri_new(), p11_kit_uri_free};
    if (!uri) throw std::bad_alloc();
    CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri.get());
    *token = *p11_kit_uri_get_token_info(s.uri.get());
    // A zero first byte means the URI gave no label. The field has a fixed width, is padded with
    // blanks and has no terminator: a label of 4 characters is followed by 28 spaces.
    if (token->label[0] == 0 && !s.label.empty()) {
        std::memset(token->label, ' ', sizeof token->label);
        std::memcpy(token->label, s.label.data(), std::min(s.label.size(), sizeof token->label));
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE given[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label.data(), label.size()}, {CKA_ID, id.data(), id.size()}};
    // An empty label or id is left out, so the URI does not ask for an empty value; the check at
    // the top ensures that one of them is there.
    for (CK_ATTRIBUTE& a : given)
        if (a.ulValueLen > 0 && p11_kit_uri_set_attribute(uri.get(), &a) != P11_KIT_URI_OK) throw std::bad_alloc();
    char* text = nullptr;
    if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK)
        throw error(error_kind::token_failed, s.path, "cannot write the key's URI", ": ");
    std::string out(text);
    // p11-kit allocates the text with malloc and leaves it to the caller to free.
    std::free(text);
    return out;
}

// Unwraps on the token a random key wrapped for the key's public half: the key is one varq can use.
void check_unwraps(token_session& token) {
    std::string probe(sem_key_text_size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(probe.data()), static_cast<int>(probe.size())) != 1)
        throw_openssl("cannot make a test key");
    // Wrapping uses the public half here, unwrapping the private half on the token, so a match
    // shows that the two belong together.
    const std::string wrapped = wrap_key(check_public_key(token.public_key()), probe);
    secret_string back;
    try {
        back = token.unwrap(wrapped, {});
    } catch (const error& e) {
        // A mismatch leaves `back` empty and falls through to the message below; other failures,
        // such as one of the token itself, pass on unchanged.
        if (e.kind != error_kind::key_mismatch) throw;
    }
    // Sizes are compared first, since CRYPTO_memcmp reads probe.size() bytes from both.
    if (back.size() != probe.size() || CRYPTO_memcmp(back.data(), probe.data(), probe.size()) != 0)
        throw error(error_kind::not_key_file, token.path(),
                    "the key on the token does not unwrap a key wrapped for its public key; varq cannot use it", ": ");
}

// Takes a reference of its own, so the token_key and the session can each free theirs, in either
// order.
pkey_ptr shared_key(EVP_PKEY* key) {
    if (EVP_PKEY_up_ref(key) != 1) throw error("out of memory", error_kind::crypto_library);
    return pkey_ptr(key);
}

}  // namespace

std::unique_ptr<token_session> open_token_for_new_key(std::string_view uri, const std::string& path) {
    return std::make_unique<token_session>(open_token(uri, path, true));
}

token_key generate_token_key(token_session& token, const std::function<void(const token_key&)>& keep) {
    state& s = token.inside();
    refuse_without_login(token);
    key_names n = new_key_names(s);
    refuse_taken(s, n);
    // Declared before the pair is made, so that every later throw in this function finds the guard
    // in place.
    new_pair made(s);
    generate_pair(s, n, made);
    // From here on the session is on the new key, as if its handle had opened it.
    token_key key{precise_uri(s, n.label, n.id), nullptr};
    // Until now the URI named the token and perhaps a wished label or id. Parsing the text just
    // written also proves that this text finds the key again.
    s.uri = uri_ptr{p11_kit_uri_new(), p11_kit_uri_free};
    if (!s.uri || p11_kit_uri_parse(key.uri.c_str(), P11_KIT_URI_FOR_ANY, s.uri.get()) != P11_KIT_URI_OK)
        throw error(error_kind::token_failed, s.path, "cannot read the new key's URI", ": ");
    // The public half comes first: find_private_key matches the private key against it.
    read_public_key(s);
    find_private_key(s);
    check_unwraps(token);
    key.public_key = shared_key(token.public_key());
    // The caller stores the key here, for example in its files. If that throws, the pair is
    // removed from the token, so no key stays behind without a handle.
    keep(key);
    made.kept = true;
    return key;
}

token_key existing_token_key(token_session& token) {
    state& s = token.inside();
    refuse_without_login(token);
    // Zero means the login has not looked the key up yet.
    if (s.key == 0) find_private_key(s);
    check_unwraps(token);
    // Label and id are read from the key itself, as the session's URI may give only one of them.
    return {precise_uri(s, key_attribute(s, s.key, CKA_LABEL), key_attribute(s, s.key, CKA_ID)),
            shared_key(token.public_key())};
}

key_file_names write_token_key_files(const token_key& key, const std::string& dir, bool replace,
                                     std::optional<std::time_t> when, const std::function<bool()>& keep_going) {
    const key_file_names names = new_key_file_names(dir, replace, when);
    const std::string handle = token_handle_text(key.uri, names.pri_filename);
    // The handle is for its owner alone, the public key for everyone to read.
    atomic_output pri(names.pri_filename, 0600);
    atomic_output pub(names.pub_filename, 0644);
    publish_key_texts(handle, public_key_pem(key.public_key.get()), pri, pub, replace, keep_going);
    return names;
}

}  // namespace varq
