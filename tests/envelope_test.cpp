#include <varq/envelope.h>
#include <varq/passphrase.h>
#include <varq/process.h>
#include "envelope_internal.h"
#include "file_io_internal.h"
#include "token_engine.h"

#include "test_util.h"

#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class Envelope : public test::temp_dir_test {
protected:
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
};

// Started as both programs start it, the secure heap holds the secrets that last: the private key's numbers,
// symmetric keys, made or unwrapped, and passphrases.
TEST(SecureHeap, HoldsPrivateKeyNumbersSymmetricKeysAndPassphrases) {
    EXPECT_TRUE(start_secure_heap()) << "the secure heap could not be locked (RLIMIT_MEMLOCK?)";
    ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 1);
    const std::size_t before = CRYPTO_secure_used();
    const pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    EXPECT_GE(CRYPTO_secure_used(), before + 5 * 128) << "d, p, q, dp, dq and qinv are not in the secure heap";
    const secret_string made = Sem_generate_key();
    EXPECT_EQ(CRYPTO_secure_allocated(made.data()), 1);
    const pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    const secret_string unwrapped = decrypt_file(pri.get(), wrap_key(check_public_key(pub.get()), made));
    EXPECT_EQ(unwrapped, made);
    EXPECT_EQ(CRYPTO_secure_allocated(unwrapped.data()), 1);
    held_passphrase passphrase;
    passphrase.text = "short";
    EXPECT_EQ(CRYPTO_secure_allocated(passphrase.text.data()), 1) << "a short passphrase stays inside the object";
}

TEST_F(Envelope, RoundTripThroughKeyFilesWithExactSizes) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 356},  {1, 356},  {15, 356}, {16, 376},
        {17, 376}, {31, 376}, {32, 396}, {3 << 20, 256 + base64_size(token_raw_size(3 << 20))},
    };
    for (const auto& [n, encrypted_size] : cases) {
        SCOPED_TRACE(n);
        lines.clear();
        std::string name = "file" + std::to_string(n) + ".bin";
        std::string content = test::pattern_bytes(n, static_cast<unsigned>(n));
        write_file(name, content);
        ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), name, capture));
        std::string encrypted = read_file(name + ".varq");
        EXPECT_EQ(encrypted.size(), encrypted_size);
        // The token starts at the fixed split and is printable ASCII to the end.
        EXPECT_EQ(encrypted[256], 'g');
        EXPECT_TRUE(std::all_of(encrypted.begin() + 256, encrypted.end(), [](char c) { return c > 32 && c < 127; }));

        decrypt_to_clear(pri.get(), name + ".varq", capture);
        EXPECT_EQ(read_file(name + ".varq.clear"), content);
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"File encrypted and saved as " + name + ".varq", "File '" + name + ".varq'",
                                            "Successfully decrypted as '" + name + ".varq.clear'"}));
    }
}

TEST_F(Envelope, EncryptingTwiceGivesDifferentFilesThatBothDecrypt) {
    write_file("a", "same content");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "a", capture));
    std::string first = read_file("a.varq");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "a", capture));
    std::string second = read_file("a.varq");
    EXPECT_NE(first.substr(0, 256), second.substr(0, 256));
    EXPECT_NE(first.substr(256, 60), second.substr(256, 60));
    write_file("b.varq", first);
    decrypt_to_clear(pri.get(), "b.varq");
    decrypt_to_clear(pri.get(), "a.varq");
    EXPECT_EQ(read_file("b.varq.clear"), "same content");
    EXPECT_EQ(read_file("a.varq.clear"), "same content");
}

TEST_F(Envelope, UnwrappedKeyIsTheSymmetricKeyText) {
    write_file("a", "x");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "a", capture));
    secret_string key = decrypt_file(pri.get(), read_file("a.varq").substr(0, 256));
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(fernet_decrypt(key, read_file("a.varq").substr(256)), "x");
}

TEST_F(Envelope, EncryptFailuresPrintAReasonAndLeaveExistingOutputAlone) {
    fs::create_directory("folder");
    write_file("folder.varq", "old");  // an earlier output that must survive
    fs::create_directory("blocked.varq");
    write_file("blocked", "content");
    write_file("nodir.varq", "old");

    pkey_ptr small;  // a 1024-bit key: its wrapped key would not fit the 256-byte split
    {
        pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
        EVP_PKEY* raw = nullptr;
        ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) > 0 &&
                    EVP_PKEY_generate(ctx.get(), &raw) > 0);
        small.reset(raw);
    }
    write_file("small", "content");
    write_file("small.varq", "old");

    struct fail_case {
        const char* what;
        std::string input, reason;
        std::vector<std::string> extra_lines;
    };
    const fail_case cases[] = {
        {"missing source", "nodir", "does not exist", {"File not found"}},
        {"empty path", "", "does not exist", {"File not found"}},
        {"directory as source", "folder", "is a directory", {}},
        {"folder where the output goes", "blocked", "blocked.varq", {}},
    };
    auto before = test::list_dir(".");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        EXPECT_FALSE(encrypt_file(check_public_key(pub.get()), c.input, capture));
        ASSERT_EQ(lines.size(), c.extra_lines.size() + 1);
        EXPECT_TRUE(std::equal(c.extra_lines.begin(), c.extra_lines.end(), lines.begin()));
        EXPECT_TRUE(lines.back().starts_with("Encryption failed: ")) << lines.back();
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    }
    // A key too small for the format is refused as it is checked, before there is a key to encrypt with.
    try {
        (void)check_public_key(small.get());
        ADD_FAILURE() << "a 1024-bit public key passed its check";
    } catch (const error& e) {
        EXPECT_EQ(e.kind, error_kind::weak_key);
        EXPECT_NE(std::string(e.what()).find("1024-bit"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::list_dir("."), before);  // nothing new, no temporary files
    EXPECT_EQ(read_file("folder.varq"), "old");
    EXPECT_EQ(read_file("small.varq"), "old");
    EXPECT_EQ(read_file("nodir.varq"), "old");
}

TEST_F(Envelope, DecryptFailuresGiveAReasonAndWriteNothing) {
    write_file("good", test::pattern_bytes(5000));
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "good", capture));
    std::string good = read_file("good.varq");
    pkey_ptr other = load_private_key_file(test::other_keys().private_path);

    auto flip = [&](std::size_t pos) {
        std::string s = good;
        s[pos] = s[pos] == 'A' ? 'B' : 'A';
        return s;
    };
    struct fail_case {
        const char* what;
        std::string content;
        EVP_PKEY* key;
        error_kind kind;
    };
    const fail_case cases[] = {
        {"wrong private key", good, other.get(), error_kind::key_mismatch},
        {"damaged wrapped key", flip(10), pri.get(), error_kind::key_mismatch},
        {"shorter than a wrapped key", good.substr(0, 255), pri.get(), error_kind::not_encrypted_file},
        {"empty", "", pri.get(), error_kind::not_encrypted_file},
        {"no token", good.substr(0, 256), pri.get(), error_kind::damaged},
        {"damaged token", flip(3000), pri.get(), error_kind::damaged},
        {"cut short", good.substr(0, good.size() - 4), pri.get(), error_kind::damaged},
        {"foreign characters", good.substr(0, 300) + "!!!!" + good.substr(304), pri.get(), error_kind::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("in.varq", c.content);
        write_file("in.varq.clear", "previous");
        // Each failure is about the encrypted file, even where its sentence leaves the name to the caller.
        EXPECT_EQ(test::failure_of([&] { decrypt_to_clear(c.key, "in.varq", capture); }),
                  (test::failure{c.kind, "in.varq"}));
        EXPECT_EQ(read_file("in.varq.clear"), "previous");
        EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{"good", "good.varq", "in.varq", "in.varq.clear"}));
    }
    EXPECT_THROW(decrypt_to_clear(pri.get(), "missing.varq"), error);
    fs::create_directory("dir.varq");
    EXPECT_THROW(decrypt_to_clear(pri.get(), "dir.varq"), error);
    EXPECT_FALSE(fs::exists("dir.varq.clear"));
}

// Every token begins with the version byte, so the text after the wrapped key begins "g" and its first four
// characters decode to 0x80 and the timestamp's top bytes. A file that does not is no encrypted file, which
// is said before any key is unwrapped; whatever the timestamp, a file that does still decrypts.
TEST_F(Envelope, FilesThatDoNotBeginAsATokenAreNotTakenForAKeyMismatch) {
    // The published vectors behind a wrapped key (old, expired and far-future times among them), and tokens
    // from the first and the last second a timestamp can hold.
    std::vector<std::pair<std::string, std::string>> tokens;  // secret, token
    for (const char* name : {"generate.json", "verify.json", "invalid.json"}) {
        std::ifstream in(std::string(VARQ_TEST_DATA) + "/" + name);
        for (const auto& v : nlohmann::json::parse(in)) {
            const std::string secret = v["secret"], token = v["token"];
            try {
                fernet_decrypt(secret, token);
            } catch (const error&) {
                continue;  // an invalid vector that the token reader refuses for its own reasons
            }
            tokens.emplace_back(secret, token);
        }
    }
    ASSERT_GE(tokens.size(), 4u);
    const std::string key = tokens.front().first;
    for (std::uint64_t timestamp : {std::uint64_t{0}, ~std::uint64_t{0}})
        tokens.emplace_back(key, fernet_encrypt(key, "any time", iv_bytes{}, timestamp));
    EXPECT_TRUE(tokens.back().second.starts_with("gP__")) << tokens.back().second;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& [secret, token] = tokens[i];
        SCOPED_TRACE(token);
        write_file("v.varq", wrap_key(check_public_key(pub.get()), secret) + token);
        decrypt_to_clear(pri.get(), "v.varq", capture);
        EXPECT_EQ(read_file("v.varq.clear"), fernet_decrypt(secret, token));
        input_file in = open_input("v.varq");
        decrypt_to_path(pri.get(), in, "v.out");  // the streaming reader
        EXPECT_EQ(read_file("v.out"), fernet_decrypt(secret, token));
        input_file ahead = open_input("v.varq");
        const unwrapped_key unwrapped = unwrap_ahead(pri.get(), ahead);  // a batch's reader
        decrypt_to_path(ahead, unwrapped, "v.ahead");
        EXPECT_EQ(read_file("v.ahead"), fernet_decrypt(secret, token));
    }
    for (const auto& name : test::list_dir(".")) fs::remove(name);

    write_file("good", test::pattern_bytes(1000));
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "good", capture));
    const std::string good = read_file("good.varq");
    const std::string wrapped = good.substr(0, wrapped_key_size);
    // The first byte of the wrapped key changed, whatever it was.
    const std::string damaged_wrapped = static_cast<char>(good[0] ^ 0x01) + good.substr(1);
    pkey_ptr other = load_private_key_file(test::other_keys().private_path);
    std::string png = "\x89PNG\r\n\x1a\n" + test::pattern_bytes(2000);
    png.replace(256, 4, "\x00\x00\x00\x0dIHDR");

    struct fail_case {
        const char* what;
        std::string content;
        EVP_PKEY* key;
        error_kind kind;
        std::string reason;
    };
    const fail_case cases[] = {
        {"a PNG image", png, pri.get(), error_kind::not_encrypted_file, "'in.varq' is not an encrypted varq file"},
        {"a short text", "hello\n", pri.get(), error_kind::not_encrypted_file,
         "'in.varq' is not an encrypted varq file: it is too short (6 bytes)"},
        {"a first character that is not g", wrapped + "h" + good.substr(257), pri.get(), error_kind::not_encrypted_file,
         "is not an encrypted varq file"},
        {"g, then no version byte", wrapped + "gZ" + good.substr(258), pri.get(), error_kind::not_encrypted_file,
         "is not an encrypted varq file"},
        {"g, then a character outside base64url", wrapped + "gA!" + good.substr(259), pri.get(),
         error_kind::not_encrypted_file, "is not an encrypted varq file"},
        {"a single character after the wrapped key", wrapped + "x", pri.get(), error_kind::not_encrypted_file,
         "is not an encrypted varq file"},
        {"an encrypted file and the wrong key", good, other.get(), error_kind::key_mismatch,
         "the private key does not match this file, or the file is damaged"},
        {"a damaged wrapped key", damaged_wrapped, pri.get(), error_kind::key_mismatch, "does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("in.varq", c.content);
        // The whole file, the streaming reader, and a batch's reader with the key unwrapped ahead of its turn,
        // whose failure waits for that turn.
        for (int reader : {0, 1, 2}) {
            try {
                input_file in = open_input("in.varq");
                if (reader == 0) {
                    decrypt_to_clear(c.key, "in.varq");
                } else if (reader == 1) {
                    decrypt_to_path(c.key, in, "out");
                } else {
                    unwrapped_key ahead;
                    EXPECT_NO_THROW(ahead = unwrap_ahead(c.key, in));
                    decrypt_to_path(in, ahead, "out");
                }
                ADD_FAILURE() << "decrypted";
            } catch (const error& e) {
                EXPECT_EQ(e.kind, c.kind) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{"good", "good.varq", "in.varq"}));
    }
}

TEST_F(Envelope, CancelLeavesNoOutputInEitherDirection) {
    write_file("big", test::pattern_bytes(3 << 20));
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "big", capture));
    std::string encrypted = read_file("big.varq");
    auto before = test::list_dir(".");

    hooks cancel = capture;
    cancel.progress = [](std::uint64_t done, std::uint64_t) { return done == 0; };
    lines.clear();
    EXPECT_FALSE(encrypt_file(check_public_key(pub.get()), "big", cancel));
    EXPECT_EQ(lines, std::vector<std::string>{"Encryption failed: cancelled"});
    EXPECT_EQ(read_file("big.varq"), encrypted);
    try {
        decrypt_to_clear(pri.get(), "big.varq", cancel);
        ADD_FAILURE();
    } catch (const work_stopped&) {}
    EXPECT_EQ(test::list_dir("."), before);
}

// A stop asked for once the last step is done (a signal as the input ended) still keeps the output from
// appearing: the caller is asked once more right before an output is published, in every direction.
TEST_F(Envelope, AStopAfterTheLastStepStillPublishesNothing) {
    write_file("small", "hello\n");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "small", capture));
    const test::snapshot before = test::take_snapshot();
    bool finished = false;
    hooks late = capture;
    late.progress = [&finished](std::uint64_t done, std::uint64_t total) {
        if (finished) return false;
        finished = done == total;
        return true;
    };
    lines.clear();
    EXPECT_FALSE(encrypt_file(check_public_key(pub.get()), "small", late));
    EXPECT_EQ(lines, std::vector<std::string>{"Encryption failed: cancelled"});
    finished = false;
    EXPECT_THROW(decrypt_to_clear(pri.get(), "small.varq", late), work_stopped);
    finished = false;
    input_file in = open_input("small.varq");
    EXPECT_THROW(decrypt_to_path(pri.get(), in, "out", late), work_stopped);
    EXPECT_EQ(test::take_snapshot(), before);
}

// An input whose interrupt descriptor is readable stops at the next read, whether its pipe is stalled,
// holds data or has ended: the interrupt wins over whatever arrived with it.
TEST(InterruptedRead, StopsAtOnceWhateverThePipeHolds) {
    enum class pipe_state { stalled, holding_data, ended };
    for (const pipe_state state : {pipe_state::stalled, pipe_state::holding_data, pipe_state::ended}) {
        SCOPED_TRACE(static_cast<int>(state));
        int data[2], stop[2];
        ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        input_file in("a pipe", data[0], unknown_size);
        in.interrupt_fd = stop[0];
        if (state == pipe_state::holding_data) {
            ASSERT_EQ(::write(data[1], "abc", 3), 3);
        }
        if (state == pipe_state::ended) ::close(std::exchange(data[1], -1));
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        char buf[16];
        try {
            read_some(in, buf, sizeof buf);
            ADD_FAILURE() << "read on";
        } catch (const work_stopped& e) {
            EXPECT_EQ(e.kind, error_kind::interrupted);
        }
        if (data[1] >= 0) ::close(data[1]);
        ::close(stop[0]);
        ::close(stop[1]);
    }
}

// Every writer of the core and of varq-cli goes through write_all: a non-blocking end that is full is
// waited on rather than failed, a stop asked for wins over the wait, and a failure comes back as its errno.
TEST(WriteAll, WaitsForRoomStopsWhenAskedAndReturnsTheFailure) {
    const std::string bytes(1 << 20, 'x');  // far more than a pipe holds
    int data[2], stop[2];
    ASSERT_EQ(::pipe2(data, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ::fcntl(data[0], F_SETFL, 0);
        for (ssize_t n; (n = ::read(data[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_all(data[1], bytes, stop[0]), 0);
    ::close(data[1]);
    reader.join();
    EXPECT_EQ(got, bytes);
    ::close(data[0]);

    ASSERT_EQ(::pipe2(data, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_THROW((void)write_all(data[1], "abc", -1, [] { return false; }), work_stopped);
    char one;
    EXPECT_EQ(::read(data[0], &one, 1), -1) << "nothing is written once a stop was asked for";
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    try {
        (void)write_all(data[1], bytes, stop[0]);  // fills the pipe, then waits for room: the stop wakes it
        ADD_FAILURE() << "wrote on";
    } catch (const work_stopped& e) {
        EXPECT_EQ(e.kind, error_kind::interrupted);
    }
    ::close(data[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(data[1], "abc"), EPIPE);
    std::signal(SIGPIPE, previous);
    for (const int fd : {data[1], stop[0], stop[1]}) ::close(fd);
}

TEST_F(Envelope, PathsAreUsedAsTypedWithBracesAndRelativeFolders) {
    fs::create_directory("{x}");
    write_file("{x}/report.pdf", "pdf");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "{x}/report.pdf", capture));
    decrypt_to_clear(pri.get(), "{x}/report.pdf.varq", capture);
    EXPECT_EQ(read_file("{x}/report.pdf.varq.clear"), "pdf");
    EXPECT_EQ(lines.front(), "File encrypted and saved as {x}/report.pdf.varq");
    EXPECT_EQ(lines.back(), "Successfully decrypted as '{x}/report.pdf.varq.clear'");
}

}  // namespace
}  // namespace varq

namespace varq {
namespace {

// A file tried with several private keys: they are asked for one at a time and no further than the one that
// opens it, in each way back; a file none of them opens fails as a mismatch, and any other failure ends the
// search at once, asking for no further key.
TEST_F(Envelope, SeveralKeysAreTriedInTurnUpToTheOneThatOpensTheFile) {
    const pkey_ptr other = load_private_key_file(test::other_keys().private_path);
    test::write_file("note.txt", "for the first key\n");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "note.txt", capture));
    test::write_file("not-varq.txt", std::string(300, 'x'));
    struct row {
        const char* what;
        std::string file;
        std::vector<EVP_PKEY*> keys;
        std::size_t asked;                  // keys given before the search ended
        std::optional<error_kind> failure;  // none: decrypted
    };
    const row rows[] = {
        {"the second key opens it", "note.txt.varq", {other.get(), pri.get(), other.get()}, 2, std::nullopt},
        {"no key opens it", "note.txt.varq", {other.get(), other.get()}, 2, error_kind::key_mismatch},
        {"no key at all", "note.txt.varq", {}, 0, error_kind::key_mismatch},
        {"not an encrypted file", "not-varq.txt", {other.get(), pri.get()}, 0, error_kind::not_encrypted_file},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::size_t asked = 0;
        const auto keys = [&]() -> EVP_PKEY* { return asked < r.keys.size() ? r.keys[asked++] : nullptr; };
        const auto check = [&](const std::function<void()>& work) {
            asked = 0;
            const auto f = test::failure_of(work);
            EXPECT_EQ(f ? std::optional(f->kind) : std::nullopt, r.failure);
            EXPECT_EQ(asked, r.asked);
        };
        check([&] {
            input_file in = open_input(r.file);
            decrypt_to_path(keys, in, "out.clear");
        });
        EXPECT_EQ(fs::exists("out.clear"), !r.failure);
        if (!r.failure) {
            EXPECT_EQ(test::read_file("out.clear"), "for the first key\n");
        }
        fs::remove("out.clear");
        check([&] {
            input_file in = open_input(r.file);
            const unwrapped_key key = unwrap_ahead(keys, in);
            if (key.failure) std::rethrow_exception(key.failure);
        });
    }
}

// One thread's contexts kept from file to file, as a batch's reader keeps them: each file is unwrapped with
// the context of the key that opens it, whatever was used before, and a file that no key opens leaves them fit
// for the next one.
TEST_F(Envelope, ContextsKeptAcrossFilesServeEachKeyItsOwn) {
    const pkey_ptr other = load_private_key_file(test::other_keys().private_path);
    const pkey_ptr other_pub = load_public_key_file(test::other_keys().public_path);
    struct row {
        const char* name;
        EVP_PKEY* for_key;
    };
    const row rows[] = {{"a", pub.get()}, {"b", other_pub.get()}, {"c", other_pub.get()}, {"d", pub.get()}};
    for (const row& r : rows) {
        test::write_file(r.name, std::string("content of ") + r.name);
        ASSERT_TRUE(encrypt_file(check_public_key(r.for_key), r.name, capture));
    }
    unwrap_contexts contexts;
    const auto unwrap = [&](const std::string& file, const std::vector<EVP_PKEY*>& keys) {
        std::size_t next = 0;
        input_file in = open_input(file);
        const unwrapped_key key =
            unwrap_ahead([&]() { return next < keys.size() ? keys[next++] : nullptr; }, in, contexts);
        const auto f = test::failure_of([&] { decrypt_to_path(in, key, file + ".clear"); });
        return f ? std::optional(f->kind) : std::nullopt;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = std::string(r.name) + ".varq";
        EXPECT_EQ(unwrap(file, {pri.get()}),
                  r.for_key == pub.get() ? std::nullopt : std::optional(error_kind::key_mismatch));
        fs::remove(file + ".clear");
        EXPECT_EQ(unwrap(file, {pri.get(), other.get()}), std::nullopt);
        EXPECT_EQ(test::read_file(file + ".clear"), std::string("content of ") + r.name);
        fs::remove(file + ".clear");
    }
}

}  // namespace
}  // namespace varq
