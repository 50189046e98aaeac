// The SoftHSM2 helpers that reach the token through the module itself, by way of the core's token session.
#include "softhsm.h"

#include <varq/format.h>
#include <varq/token_keys.h>
#include "token_internal.h"

namespace varq::test {

namespace {

// A session on the token `label`, logged in with token_pin, for reaching its objects.
std::unique_ptr<token_session> logged_in(const std::string& label) {
    // The token is chosen by label through a PKCS#11 URI, so "varq test" becomes
    // "pkcs11:token=varq%20test". Spaces are the one character escaped here: a label containing
    // others that a URI reserves, such as ';' or '%', would need more.
    std::string uri = "pkcs11:token=";
    for (char c : label) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    std::unique_ptr<token_session> token = open_token_for_new_key(uri, "");
    token->log_in(token_pin);
    return token;
}

}  // namespace

// An exception while opening the token or logging in ends as the same false as a generation the
// module refuses.
bool make_token_key_without_decrypt(const std::string& token_label, const std::string& key_label) {
    try {
        const std::unique_ptr<token_session> token = logged_in(token_label);
        const token_session::state& s = token->inside();
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = rsa_bits;
        // The exponent is a big-endian number: 1, 0, 1 is 65537.
        CK_BYTE exponent[] = {1, 0, 1};
        // Attributes hold plain non-const pointers, so the label is copied into a string that can
        // be written to. Both templates point into it, and it must stay unchanged until the call
        // returns.
        std::string label = key_label;
        CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_VERIFY, &yes, sizeof yes},
                                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                          {CKA_LABEL, label.data(), label.size()}};
        // CKA_TOKEN stores the pair on the token itself; without it the keys would vanish when
        // this function's session closes. CKA_DECRYPT is set to false outright, so the result does
        // not hang on the module's default.
        CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
                                           {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes},
                                           {CKA_DECRYPT, &no, sizeof no},     {CKA_LABEL, label.data(), label.size()}};
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE public_key = 0, private_key = 0;
        return s.module->C_GenerateKeyPair(s.session, &mechanism, public_template, std::size(public_template),
                                           private_template, std::size(private_template), &public_key,
                                           &private_key) == CKR_OK;
    } catch (const std::exception&) {
        return false;
    }
}

int token_object_count(const std::string& token_label) {
    try {
        const std::unique_ptr<token_session> token = logged_in(token_label);
        // The login has already happened here, so private objects are visible to the search.
        return static_cast<int>(find_matching(token->inside(), {}, 1000).size());
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace varq::test
