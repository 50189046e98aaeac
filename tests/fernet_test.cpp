#include "fernet.h"

#include "base64url.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace varq {
namespace {

using json = nlohmann::json;

json load_vectors(const char* name) {
    std::ifstream in(std::string(VARQ_TEST_DATA) + "/" + name);
    return json::parse(in);
}

// "1985-10-26T01:20:00-07:00" to seconds since the epoch.
std::uint64_t parse_time(const std::string& s) {
    std::tm t{};
    char sign = '+';
    int oh = 0, om = 0;
    std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                &t.tm_sec, &sign, &oh, &om);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    long offset = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
    return static_cast<std::uint64_t>(timegm(&t) - offset);
}

const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

TEST(FernetVectors, GenerateGivesTheExactToken) {
    for (const auto& v : load_vectors("generate.json")) {
        iv_bytes iv;
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<std::uint8_t>();
        EXPECT_EQ(fernet_encrypt(v["secret"].get<std::string>(), v["src"].get<std::string>(), iv,
                                 parse_time(v["now"].get<std::string>())),
                  v["token"].get<std::string>());
    }
}

TEST(FernetVectors, VerifyCasesDecrypt) {
    for (const auto& v : load_vectors("verify.json"))
        EXPECT_EQ(fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>()),
                  v["src"].get<std::string>());
}

TEST(FernetVectors, InvalidCasesFailExceptTheAgeChecksThisSystemDoesNotMake) {
    // No maximum age is set, so a token from the future or past its TTL still verifies.
    const std::set<std::string> age_only = {"far-future TS (unacceptable clock skew)", "expired TTL"};
    for (const auto& v : load_vectors("invalid.json")) {
        std::string desc = v["desc"].get<std::string>();
        SCOPED_TRACE(desc);
        auto run = [&] { return fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>()); };
        if (age_only.count(desc))
            EXPECT_NO_THROW(run());
        else
            EXPECT_THROW(run(), error);
    }
}

TEST(Fernet, TokenSizesFollowTheFormatAcrossChunkAndBlockBoundaries) {
    std::string k = Sem_generate_key();
    iv_bytes iv{};
    const std::size_t chunk = 48 * 21845;  // the engine's content step
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 47u, 48u, 49u, unsigned(chunk) - 1, unsigned(chunk),
                          unsigned(chunk) + 1, 2 * unsigned(chunk) + 5}) {
        SCOPED_TRACE(n);
        std::string content = test::pattern_bytes(n, static_cast<unsigned>(n));
        std::string token = fernet_encrypt(k, content, iv, 499162800);
        EXPECT_EQ(token.size(), base64_size(token_raw_size(n)));
        EXPECT_EQ(token.size(), 4 * ((73 + 16 * (n / 16) + 2) / 3));
        EXPECT_EQ(fernet_decrypt(k, token), content);
    }
}

TEST(Fernet, FreshKeysAreCanonicalAndDistinct) {
    std::string a = Sem_generate_key(), b = Sem_generate_key();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(a.back(), '=');
    EXPECT_EQ(base64url_decode(a)->size(), 32u);
    EXPECT_NE(a, b);
}

TEST(Fernet, DamagedTokensAndWrongKeysFail) {
    std::string token = fernet_encrypt(key, "some content that spans blocks", {}, 1);
    auto with = [&](std::size_t pos, char c) {
        std::string t = token;
        t[pos] = c;
        return t;
    };
    struct bad_case {
        const char* what;
        std::string key, token, reason;
    };
    const bad_case cases[] = {
        {"flipped ciphertext character", key, with(60, token[60] == 'A' ? 'B' : 'A'), "HMAC"},
        {"flipped HMAC character", key, with(token.size() - 5, token[token.size() - 5] == 'A' ? 'B' : 'A'), "HMAC"},
        {"wrong version", key, "AAAA" + token.substr(4), "version"},
        {"outside the alphabet", key, with(40, '+'), "base64url"},
        {"truncated by one group", key, token.substr(0, token.size() - 4), ""},
        {"too short", key, token.substr(0, 96), "too short"},
        {"empty", key, "", "too short"},
        {"line break appended", key, token + "\n", ""},
        {"other key", Sem_generate_key(), token, "HMAC"},
        {"key is not base64url", std::string(44, '*'), token, "not a valid symmetric key"},
        {"key too short", key.substr(0, 40), token, "not a valid symmetric key"},
        {"key too long", key + "AAAA", token, "not a valid symmetric key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            fernet_decrypt(c.key, c.token);
            ADD_FAILURE() << "decrypted";
        } catch (const error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Fernet, ProgressCanCancelEitherDirection) {
    std::string content = test::pattern_bytes(3 << 20);
    hooks stop{{}, [](std::uint64_t done, std::uint64_t) { return done == 0; }};
    std::size_t pos = 0;
    auto source = [&](std::uint8_t* buf, std::size_t n) {
        std::size_t take = std::min(n, content.size() - pos);
        std::memcpy(buf, content.data() + pos, take);
        pos += take;
        return take;
    };
    try {
        fernet_encrypt_stream(key, {}, 0, source, content.size(), [](std::string_view) {}, stop);
        ADD_FAILURE();
    } catch (const error& e) {
        EXPECT_TRUE(e.cancelled);
    }
    EXPECT_LT(pos, content.size());
}

class SemFiles : public test::temp_dir_test {};

TEST_F(SemFiles, MissingSourceSaysFileNotFoundAndGivesNoData) {
    bool called = false;
    EXPECT_FALSE(Sem_encrypt_file(Sem_generate_key(), "nope", [&](std::string_view) { called = true; }, capture));
    EXPECT_FALSE(called);
    EXPECT_EQ(lines, std::vector<std::string>{"File not found"});
}

TEST_F(SemFiles, DecryptWritesClearFileOnlyForAGoodToken) {
    std::string k = Sem_generate_key();
    std::string token = fernet_encrypt(k, "hello", {}, 1);
    auto decrypt = [&](const std::string& tok) {
        test::write_file("in.varq", tok);
        input_file in = open_input("in.varq");
        Sem_decrypt_file(k, in, "in.varq", capture);
    };
    decrypt(token);
    EXPECT_EQ(test::read_file("in.varq.clear"), "hello");
    EXPECT_EQ(test::file_mode("in.varq.clear"), 0600u);
    EXPECT_EQ(lines, (std::vector<std::string>{"File 'in.varq'", "Successfully decrypted as 'in.varq.clear'"}));

    // A token that fails leaves the existing output as it was, and no temporary file.
    std::string bad = token;
    bad[50] = bad[50] == 'A' ? 'B' : 'A';
    EXPECT_THROW(decrypt(bad), error);
    EXPECT_EQ(test::read_file("in.varq.clear"), "hello");
    EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{"in.varq", "in.varq.clear"}));
}

}  // namespace
}  // namespace varq
