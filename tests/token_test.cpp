// Unwrapping a file's key on a PKCS#11 token: SoftHSM2, with a token made for each test in its folder.
#include <varq/format.h>
#include <varq/passphrase.h>
#include <varq/token.h>
#include "oaep_internal.h"

#include "softhsm.h"
#include "test_util.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <openssl/rand.h>

namespace varq {
namespace {

const std::string uri = "pkcs11:token=varq%20test;object=varq;type=private";

// A SoftHSM2 token "varq test" holding an RSA-2048 pair "varq" (id 01), made by pkcs11-tool.
class Token : public test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        if (!test::softhsm_available()) GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(test::make_softhsm_token(dir));
        ASSERT_TRUE(test::make_token_key("varq test", "rsa:2048", "varq", "01"));
        public_key = test::token_public_key(dir, "varq test", "varq");
        ASSERT_TRUE(public_key);
    }
    void TearDown() override {
        test::forget_softhsm_tokens();
        temp_dir_test::TearDown();
    }

    std::string wrap(const std::string& key) { return test::wrap_for(public_key.get(), key); }

    pkey_ptr public_key;
};

// The key of a file, unwrapped as a command does: one session, one login.
secret_string token_unwrap(const std::string& key_uri, const std::string& pin, const std::string& wrapped) {
    token_session token(key_uri, "k.pem");
    token.log_in(pin);
    return token.unwrap(wrapped, "f.varq");
}

TEST_F(Token, UnwrapsAFilesKeyOnTheToken) {
    for (int i = 0; i < 3; ++i) {
        std::string key(sem_key_text_size, '\0');
        ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())), 1);
        secret_string got = token_unwrap(uri, "1234", wrap(key));
        EXPECT_EQ(std::string(got.begin(), got.end()), key);
    }
    // By id alone, on whichever token holds it.
    secret_string got = token_unwrap("pkcs11:id=%01", "1234", wrap("k"));
    EXPECT_EQ(std::string(got.begin(), got.end()), "k");
}

TEST_F(Token, Refusals) {
    for (const auto& [type, label] : {std::pair{"EC:prime256v1", "ec"}, {"rsa:1024", "small"}, {"rsa:3072", "big"}})
        ASSERT_TRUE(test::make_token_key("varq test", type, label));
    const std::string good = wrap("k");
    std::string damaged = good;
    damaged[100] ^= 1;
    struct refusal {
        const char* what;
        std::string uri, pin, wrapped;
        test::failure expected;
    } cases[] = {
        {"a damaged wrapped key", uri, "1234", damaged, {error_kind::key_mismatch, "f.varq"}},
        {"a wrapped key of another size", uri, "1234", good.substr(1), {error_kind::key_mismatch, "f.varq"}},
        {"a wrong PIN", uri, "0000", good, {error_kind::wrong_passphrase, "k.pem"}},
        {"an absent token", "pkcs11:token=elsewhere;object=varq", "1234", good, {error_kind::token_absent, "k.pem"}},
        {"no such key on the token",
         "pkcs11:token=varq%20test;object=other",
         "1234",
         good,
         {error_kind::not_found, "k.pem"}},
        {"an EC key", "pkcs11:token=varq%20test;object=ec", "1234", good, {error_kind::not_key_file, "k.pem"}},
        {"an RSA-1024 key", "pkcs11:token=varq%20test;object=small", "1234", good, {error_kind::weak_key, "k.pem"}},
        {"an RSA-3072 key", "pkcs11:token=varq%20test;object=big", "1234", good, {error_kind::not_key_file, "k.pem"}},
        {"a module path",
         uri + "?module-path=" + test::softhsm_module,
         "1234",
         good,
         {error_kind::not_key_file, "k.pem"}},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(test::failure_of([&] { token_unwrap(r.uri, r.pin, r.wrapped); }), r.expected);
    }
}

// What a front end needs before the PIN: the token's name and the key's public half; and what the PIN
// questions look like: asked again after a wrong one, up to the tries given, and cancelled.
TEST_F(Token, ASessionShowsTheKeyBeforeThePinAndAsksForIt) {
    token_session token(uri, "k.pem");
    EXPECT_EQ(token.token_label(), "varq test");
    EXPECT_EQ(EVP_PKEY_eq(token.public_key(), public_key.get()), 1);
    EXPECT_TRUE(token.needs_pin());
    EXPECT_EQ(test::failure_of([&] { token.unwrap(wrap("k"), "f.varq"); }),
              (test::failure{error_kind::needs_passphrase, "k.pem"}));

    std::vector<passphrase_question> asked;
    auto answers = [&](std::vector<std::string> pins, int tries) {
        passphrase_source source;
        source.tries = tries;
        source.ask = [&asked, pins, n = std::size_t{0}](passphrase_question q, held_passphrase& out) mutable {
            asked.push_back(q);
            if (n == pins.size()) return false;
            out.text.assign(pins[n++]);
            return true;
        };
        return source;
    };
    EXPECT_FALSE(log_in_asking(token, answers({"0000"}, 0)));  // a wrong PIN, then cancelled
    EXPECT_EQ(asked, (std::vector{passphrase_question::current, passphrase_question::current_again}));
    EXPECT_EQ(test::failure_of([&] {
                  log_in_asking(token, answers({"0000", "1111"}, 2));
              }),
              (test::failure{error_kind::wrong_passphrase, "k.pem"}));
    asked.clear();
    EXPECT_TRUE(log_in_asking(token, answers({"0000", "1234"}, 3)));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_FALSE(token.needs_pin());
    EXPECT_TRUE(log_in_asking(token, answers({}, 3)));  // logged in already: nothing asked
    EXPECT_EQ(asked.size(), 2u);
    secret_string got = token.unwrap(wrap("k"), "f.varq");
    EXPECT_EQ(std::string(got.begin(), got.end()), "k");
}

}  // namespace
}  // namespace varq

namespace varq {
namespace {

TEST_F(Token, SessionsOnTwoThreadsAtOnceEachFindTheToken) {
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex m;
    auto work = [&] {
        for (int i = 0; i < 30; ++i) {
            try {
                token_session token(uri, "k.pem");
                if (token.public_key() == nullptr) ++failures;
            } catch (const std::exception& e) {
                ++failures;
                std::lock_guard hold(m);
                if (first_failure.empty()) first_failure = e.what();
            }
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
}

}  // namespace
}  // namespace varq
