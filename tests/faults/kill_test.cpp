// Killed runs. Encryption, decryption and key generation are started in a forked child and killed with
// SIGKILL at random moments. Afterwards the folder must hold exactly what it held before, or that plus
// the complete output; a key pair being replaced may at worst lose its public key, never be left with a
// public key that does not match the private key beside it. A replacement is linked under a hidden name and
// renamed over its target: a kill between those two steps leaves the complete output under the hidden name
// and the target as it was, and only then.
#include <varq/varq.h>

#include "test_util.h"

#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using test::empty_folder;
using test::snapshot;
using test::take_snapshot;

// Starts `work` in a child, waits until it has begun, lets it run for `delay`, then kills it. Without a
// delay the child runs to its end.
void kill_during(const std::function<void()>& work, std::optional<std::chrono::microseconds> delay) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {}
    ::close(ready[0]);
    if (delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string public_der_of_private(const std::string& private_key_file) {
    pkey_ptr key = load_private_key_file(private_key_file);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string public_der_of(const std::string& public_key_file) {
    pkey_ptr key = load_public_key_file(public_key_file);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

class Kills : public test::temp_dir_test {
protected:
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    key_file_names today = todays_key_file_names();
};

TEST_F(Kills, AKilledRunLeavesTheFolderAsItWasOrWithTheCompleteOutput) {
    const std::string content = test::pattern_bytes(3 << 20, 7);
    write_file("encrypted-once", content);
    ASSERT_TRUE(encrypt_file(pub.get(), "encrypted-once", capture));
    const std::string encrypted = read_file("encrypted-once.varq");
    empty_folder();

    enum class output_kind { encrypted_file, clear_file, key_pair };
    struct kill_case {
        const char* what;
        std::function<void()> prepare;
        std::function<void()> work;
        output_kind kind;
        int kills;
    };
    const hooks quiet{[](std::string_view) {}, {}};
    const kill_case cases[] = {
        {"encrypt", [&] { write_file("src", content); }, [&] { (void)encrypt_file(pub.get(), "src", quiet); },
         output_kind::encrypted_file, 30},
        {"encrypt over an earlier output",
         [&] {
             write_file("src", content);
             write_file("src.varq", "earlier output");
         },
         [&] { (void)encrypt_file(pub.get(), "src", quiet); }, output_kind::encrypted_file, 20},
        {"decrypt", [&] { write_file("src.varq", encrypted); }, [&] { decrypt_to_clear(pri.get(), "src.varq", quiet); },
         output_kind::clear_file, 30},
        {"decrypt over an earlier clear file",
         [&] {
             write_file("src.varq", encrypted);
             write_file("src.varq.clear", "earlier output");
         },
         [&] { decrypt_to_clear(pri.get(), "src.varq", quiet); }, output_kind::clear_file, 20},
        {"generate keys", [] {}, [] { generate_key_files(); }, output_kind::key_pair, 15},
        {"generate keys, replacing today's pair",
         [&] {
             write_file(today.pri_filename, read_file(test::other_keys().private_path));
             write_file(today.pub_filename, read_file(test::other_keys().public_path));
         },
         [] { generate_key_files("", true); }, output_kind::key_pair, 15},
    };

    std::mt19937 rng(20261216);
    int runs = 0, left_behind = 0, complete_hidden_copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // How long one run takes unkilled: the kills are spread over that time and a little beyond.
        empty_folder();
        c.prepare();
        auto start = std::chrono::steady_clock::now();
        kill_during(c.work, std::nullopt);
        auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::uniform_int_distribution<long> pick(0, span.count() * 6 / 5);

        for (int i = 0; i < c.kills; ++i) {
            empty_folder();
            c.prepare();
            const snapshot before = take_snapshot();
            kill_during(c.work, std::chrono::microseconds(pick(rng)));
            ++runs;
            snapshot after = take_snapshot();
            // Names that were not there before must be the operation's outputs; count anything else.
            for (const auto& [name, bytes] : after) {
                if (before.contains(name) && before.at(name) == bytes) continue;
                // Replacing a file takes two steps, a link under a hidden name and a rename over the target;
                // a kill between them leaves the complete output under the hidden name, the target untouched.
                std::string as = name;
                const std::smatch hidden = [&] {
                    std::smatch m;
                    std::regex_match(name, m, std::regex(R"(\.(.+)\.tmp-[0-9a-f]{12})"));
                    return m;
                }();
                const bool hidden_copy = !hidden.empty() && before.contains(hidden[1].str());
                if (hidden_copy) as = hidden[1].str();
                bool output = false;
                switch (c.kind) {
                case output_kind::encrypted_file:
                    if (as == "src.varq") {
                        output = true;
                        if (hidden_copy) fs::copy_file(name, "check.varq");
                        decrypt_to_clear(pri.get(), hidden_copy ? "check.varq" : "src.varq", quiet);
                        const std::string clear = hidden_copy ? "check.varq.clear" : "src.varq.clear";
                        EXPECT_EQ(read_file(clear), content);
                        fs::remove(clear);
                        fs::remove("check.varq");
                    }
                    break;
                case output_kind::clear_file:
                    if (as == "src.varq.clear") {
                        output = true;
                        EXPECT_EQ(bytes, content);
                    }
                    break;
                case output_kind::key_pair: output = as == today.pri_filename || as == today.pub_filename; break;
                }
                if (output && hidden_copy) ++complete_hidden_copies;
                if (!output) {
                    ++left_behind;
                    ADD_FAILURE() << "left behind: " << name << " (" << bytes.size() << " bytes)";
                }
            }
            for (const auto& [name, bytes] : before)
                if (!after.contains(name) && !(c.kind == output_kind::key_pair && name == today.pub_filename))
                    ADD_FAILURE() << "lost: " << name;
            // A public key is never left beside a private key that does not match it.
            if (c.kind == output_kind::key_pair && after.contains(today.pub_filename)) {
                ASSERT_TRUE(after.contains(today.pri_filename));
                if (public_der_of(today.pub_filename) != public_der_of_private(today.pri_filename)) {
                    ++left_behind;
                    ADD_FAILURE() << "a public key beside a private key that does not match it";
                }
            }
        }
    }
    std::cout << "[ kills    ] " << left_behind << " files or mismatched pairs left after " << runs << " random kills; "
              << complete_hidden_copies
              << " complete outputs under a hidden name, killed between the link and the rename of a replacement\n";
    RecordProperty("left_behind", left_behind);
    RecordProperty("kills", runs);
    EXPECT_EQ(left_behind, 0);
}

}  // namespace
}  // namespace varq
