#include <varq/fernet.h>

#include "base64url.h"
#include "fernet_engine.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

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

// What the verifying pass (the first of decrypting to a stream) says of `token`, read with its size known
// or, as from a pipe, unknown: why it fails, or "" when it passes, having copied and counted every character.
std::string verify_reason(std::string_view secret, const std::string& token, bool sized) {
    memory_source source{token};
    std::string copy;
    try {
        const std::uint64_t n = fernet_verify_stream(secret, std::ref(source), sized ? token.size() : unknown_size,
                                                     [&](std::string_view b) { copy.append(b); }, {});
        EXPECT_EQ(n, token.size());
        EXPECT_TRUE(copy == token);
        return "";
    } catch (const error& e) {
        return e.what();
    }
}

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
    for (const auto& v : load_vectors("verify.json")) {
        EXPECT_EQ(fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>()),
                  v["src"].get<std::string>());
        for (bool sized : {true, false})
            EXPECT_EQ(verify_reason(v["secret"].get<std::string>(), v["token"].get<std::string>(), sized), "");
    }
}

// Which check rejects each published invalid token. An empty reason means the token verifies: no maximum age
// is set, so a token from the future or past its TTL is accepted.
TEST(FernetVectors, EachInvalidCaseIsRejectedByItsOwnCheck) {
    const std::map<std::string, std::string> expected_reason = {
        {"incorrect mac", "the encrypted data is damaged or was altered: its HMAC does not match"},
        {"too short", "the encrypted data is damaged: it is too short"},
        {"invalid base64", "the encrypted data is damaged: it holds characters outside base64url or misplaced padding"},
        // 15 bytes of ciphertext: less than the one block every token holds, so the length check comes first.
        // A longer ciphertext that is not whole blocks has its own reason (DamagedTokensAndWrongKeysFail).
        {"payload size not multiple of block size", "the encrypted data is damaged: it is too short"},
        {"payload padding error", "the encrypted data is damaged: its padding is malformed"},
        {"far-future TS (unacceptable clock skew)", ""},
        {"expired TTL", ""},
        {"incorrect IV (causes padding error)", "the encrypted data is damaged: its padding is malformed"},
    };
    for (const auto& v : load_vectors("invalid.json")) {
        const std::string desc = v["desc"].get<std::string>();
        SCOPED_TRACE(desc);
        auto row = expected_reason.find(desc);
        ASSERT_NE(row, expected_reason.end()) << "a vector without an expected reason";
        std::string reason;
        try {
            fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>());
        } catch (const error& e) {
            reason = e.what();
        }
        EXPECT_EQ(reason, row->second);
        // The verifying pass, which decrypts only the last block, rejects each for the same reason.
        for (bool sized : {true, false})
            EXPECT_EQ(verify_reason(v["secret"].get<std::string>(), v["token"].get<std::string>(), sized), row->second)
                << (sized ? "sized" : "as from a pipe");
    }
}

TEST(Fernet, TokenSizesFollowTheFormatAcrossChunkAndBlockBoundaries) {
    secret_string k = Sem_generate_key();
    iv_bytes iv{};
    const std::size_t chunk = default_content_chunk;
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 47u, 48u, 49u, unsigned(chunk) - 1, unsigned(chunk),
                          unsigned(chunk) + 1, 2 * unsigned(chunk) + 5, 98240u, 98256u}) {
        SCOPED_TRACE(n);
        std::string content = test::pattern_bytes(n, static_cast<unsigned>(n));
        std::string token = fernet_encrypt(k, content, iv, 499162800);
        EXPECT_EQ(token.size(), base64_size(token_raw_size(n)));
        EXPECT_EQ(token.size(), 4 * ((73 + 16 * (n / 16) + 2) / 3));
        EXPECT_EQ(fernet_decrypt(k, token), content);
        // 98240 and 98256 end a few characters past a step of the token: its last blocks come in two pieces.
        for (bool sized : {true, false}) EXPECT_EQ(verify_reason(k, token, sized), "") << sized;
    }
}

TEST(Fernet, FreshKeysAreCanonicalAndDistinct) {
    secret_string a = Sem_generate_key(), b = Sem_generate_key();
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
        {"truncated by one group", key, token.substr(0, token.size() - 4), "not a whole number of blocks"},
        {"too short", key, token.substr(0, 96), "too short"},
        {"empty", key, "", "too short"},
        {"line break appended", key, token + "\n", "not a whole number of base64 groups"},
        {"other key", std::string(std::string_view(Sem_generate_key())), token, "HMAC"},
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
        EXPECT_NE(verify_reason(c.key, c.token, true).find(c.reason), std::string::npos);
    }
}

TEST(Fernet, ProgressCanCancelEitherDirection) {
    const std::string content = test::pattern_bytes(3 << 20);
    const std::string token = fernet_encrypt(key, content, {}, 0);
    // Cancelled at the first report past the start: the engine stops well before the end.
    hooks stop{{}, [](std::uint64_t done, std::uint64_t) { return done == 0; }};
    for (bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encrypting" : "decrypting");
        memory_source source{encrypting ? std::string_view(content) : std::string_view(token)};
        auto sink = [](std::string_view) {};
        try {
            if (encrypting)
                fernet_encrypt_stream(key, {}, 0, std::ref(source), content.size(), sink, stop);
            else
                fernet_decrypt_stream(key, std::ref(source), token.size(), sink, stop);
            ADD_FAILURE() << "not cancelled";
        } catch (const work_stopped&) {}
        EXPECT_LT(source.pos, source.bytes.size());
    }
}

class SemFiles : public test::temp_dir_test {};

TEST_F(SemFiles, MissingSourceSaysFileNotFoundAndGivesNoData) {
    bool called = false;
    EXPECT_FALSE(Sem_encrypt_file(
        Sem_generate_key(), "nope", [&](std::string_view) { called = true; }, capture));
    EXPECT_FALSE(called);
    EXPECT_EQ(lines, std::vector<std::string>{"File not found"});
}

TEST_F(SemFiles, DecryptWritesClearFileOnlyForAGoodToken) {
    secret_string k = Sem_generate_key();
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
