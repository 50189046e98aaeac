// Key pairs made on a PKCS#11 token, and keys the token's own tools made, as varq takes them: SoftHSM2, with a
// token made for each test in its folder.
#include <varq/format.h>
#include <varq/keys.h>
#include <varq/token_handle.h>
#include <varq/token_keys.h>
#include "token_internal.h"

#include "softhsm.h"
#include "test_util.h"

#include <openssl/core_names.h>

#include <regex>

namespace varq {
namespace {

const std::string token_uri = "pkcs11:token=varq%20test";

// A SoftHSM2 token "varq test" holding an RSA-2048 pair "outside" (id 0102), made by pkcs11-tool.
class TokenKeys : public test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        if (!test::softhsm_available()) GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(test::make_softhsm_token(dir));
        ASSERT_TRUE(test::make_token_key("varq test", "rsa:2048", "outside", "0102"));
    }
    void TearDown() override {
        test::forget_softhsm_tokens();
        temp_dir_test::TearDown();
    }
};

// A key made as keygen --token makes it: the token opened, logged in, the pair made and kept.
token_key make_on_token(
    const std::string& uri, const std::string& pin = test::token_pin,
    const std::function<void(const token_key&)>& keep = [](const token_key&) {}) {
    std::unique_ptr<token_session> token = open_token_for_new_key(uri, "t");
    token->log_in(pin);
    return generate_token_key(*token, keep);
}

// The key a handle of `uri` names, checked as token-key checks it.
token_key existing(const std::string& uri) {
    token_session token(uri, "t");
    token.log_in(test::token_pin);
    return existing_token_key(token);
}

// True when the session on `uri` unwraps a key wrapped for `public_key`, as decrypt would with its handle.
bool handle_unwraps(const std::string& uri, EVP_PKEY* public_key) {
    token_session token(token_uri_from_handle(token_handle_text(uri), "k.pem"), "k.pem");
    token.log_in(test::token_pin);
    const std::string key(sem_key_text_size, 'k');
    const secret_string got = token.unwrap(test::wrap_for(public_key, key), "f.varq");
    return std::string(got.begin(), got.end()) == key;
}

// The boolean attributes `types` of `object`, read through the module.
std::vector<bool> flags_of(const token_session::state& s, CK_OBJECT_HANDLE object,
                           const std::vector<CK_ATTRIBUTE_TYPE>& types) {
    std::vector<bool> flags;
    for (CK_ATTRIBUTE_TYPE type : types) {
        CK_BBOOL value = CK_FALSE;
        CK_ATTRIBUTE a{type, &value, sizeof value};
        EXPECT_EQ(s.module->C_GetAttributeValue(s.session, object, &a, 1), CKR_OK) << type;
        flags.push_back(value == CK_TRUE);
    }
    return flags;
}

TEST_F(TokenKeys, MakesAPairWhosePrivateKeyOnlyDecryptsAndNeverLeaves) {
    std::vector<std::string> kept;
    std::unique_ptr<token_session> token = open_token_for_new_key(token_uri + ";object=mine", "t");
    EXPECT_EQ(token->token_label(), "varq test");
    token->log_in(test::token_pin);
    const token_key key = generate_token_key(*token, [&](const token_key& k) { kept.push_back(k.uri); });
    EXPECT_EQ(kept, std::vector{key.uri});
    EXPECT_TRUE(std::regex_match(key.uri, std::regex("pkcs11:token=varq%20test;id=(%[0-9A-F]{2}){16};object=mine;"
                                                     "type=private")))
        << key.uri;

    // The public key is the token's, RSA-2048 with exponent 65537.
    const pkey_ptr on_token = test::token_public_key(dir, "varq test", "mine");
    ASSERT_TRUE(on_token);
    EXPECT_EQ(EVP_PKEY_eq(key.public_key.get(), on_token.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.public_key.get()), rsa_bits);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.public_key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), rsa_exponent);
    BN_free(e);

    // What the token holds: a private key that is sensitive, never extractable, and may only decrypt, and
    // a public key on the token that may encrypt.
    const token_session::state& s = token->inside();
    EXPECT_EQ(
        flags_of(s, s.key, {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP}),
        (std::vector<bool>{true, true, true, false, true, false, false}));
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    std::string label = "mine";
    const std::vector<CK_OBJECT_HANDLE> public_keys =
        find_matching(s, {{CKA_CLASS, &public_class, sizeof public_class}, {CKA_LABEL, label.data(), label.size()}});
    ASSERT_EQ(public_keys.size(), 1u);
    EXPECT_EQ(flags_of(s, public_keys[0], {CKA_TOKEN, CKA_ENCRYPT}), (std::vector<bool>{true, true}));

    // Its handle names it, in another session, as decrypt -k would open it.
    EXPECT_TRUE(handle_unwraps(key.uri, key.public_key.get()));
}

// Without object= and id=, the key is labelled "varq" with a fresh random id. A label or an id already on
// the token is refused, and nothing is made on the token by any refusal.
TEST_F(TokenKeys, NamesTheKeyAndRefusesOneAURIWouldConfuse) {
    const token_key first = make_on_token(token_uri);
    EXPECT_TRUE(std::regex_match(first.uri, std::regex("pkcs11:token=varq%20test;id=(%[0-9A-F]{2}){16};object=varq;"
                                                       "type=private")))
        << first.uri;
    const token_key second = make_on_token(token_uri + ";object=second");
    EXPECT_NE(first.uri.substr(0, first.uri.find(";object")), second.uri.substr(0, second.uri.find(";object")));

    const int objects = test::token_object_count("varq test");
    ASSERT_EQ(objects, 6);
    const struct {
        const char* what;
        std::string uri, pin;
        test::failure expected;
    } refusals[] = {
        {"the default label again", token_uri, "1234", {error_kind::exists, "t"}},
        {"a label made by pkcs11-tool", token_uri + ";object=outside", "1234", {error_kind::exists, "t"}},
        {"an id made by pkcs11-tool", token_uri + ";object=new;id=%01%02", "1234", {error_kind::exists, "t"}},
        {"a wrong PIN", token_uri + ";object=new", "0000", {error_kind::wrong_passphrase, "t"}},
        {"an absent token", "pkcs11:token=elsewhere;object=new", "1234", {error_kind::token_absent, "t"}},
        {"a URI naming no token", "pkcs11:object=new", "1234", {error_kind::not_key_file, "t"}},
        {"a module path", token_uri + "?module-path=" + test::softhsm_module, "1234", {error_kind::not_key_file, "t"}},
        {"a PIN in the URI", token_uri + "?pin-value=1234", "1234", {error_kind::not_key_file, "t"}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(test::failure_of([&] { make_on_token(r.uri, r.pin); }), r.expected);
    }
    EXPECT_EQ(test::token_object_count("varq test"), objects);
}

// A pair whose files cannot be written is taken off the token again: no key stays there without its handle.
TEST_F(TokenKeys, APairNotKeptIsRemovedFromTheToken) {
    const int objects = test::token_object_count("varq test");
    const auto refuse = [](const token_key&) { throw error(error_kind::exists, "private_key.pem", "already exists"); };
    EXPECT_EQ(test::failure_of([&] { make_on_token(token_uri + ";object=gone", test::token_pin, refuse); }),
              (test::failure{error_kind::exists, "private_key.pem"}));
    EXPECT_EQ(test::token_object_count("varq test"), objects);
    // The label is free again.
    EXPECT_TRUE(make_on_token(token_uri + ";object=gone").public_key);
}

TEST_F(TokenKeys, TakesAKeyTheTokensToolsMade) {
    const pkey_ptr on_token = test::token_public_key(dir, "varq test", "outside");
    ASSERT_TRUE(on_token);
    // However the URI names it, the handle names it by token, id and label.
    for (const std::string uri : {"pkcs11:object=outside", "pkcs11:token=varq%20test;id=%01%02;type=private"}) {
        SCOPED_TRACE(uri);
        const token_key key = existing(uri);
        EXPECT_EQ(key.uri, "pkcs11:token=varq%20test;id=%01%02;object=outside;type=private");
        EXPECT_EQ(EVP_PKEY_eq(key.public_key.get(), on_token.get()), 1);
        EXPECT_TRUE(handle_unwraps(key.uri, key.public_key.get()));
    }

    ASSERT_TRUE(test::make_token_key_without_decrypt("varq test", "signer"));
    ASSERT_TRUE(test::make_token_key("varq test", "rsa:2048", ""));  // neither a label nor an id
    const struct {
        const char* what;
        std::string uri;
        test::failure expected;
    } refusals[] = {
        {"a key that may not decrypt", token_uri + ";object=signer", {error_kind::not_key_file, "t"}},
        {"a key no handle can name", token_uri + ";object=", {error_kind::not_key_file, "t"}},
        {"no such key", token_uri + ";object=other", {error_kind::not_found, "t"}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(test::failure_of([&] { existing(r.uri); }), r.expected);
    }
}

}  // namespace
}  // namespace varq
