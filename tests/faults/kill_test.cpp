// Killed runs. Encryption, decryption and key generation are started in a forked child and killed with
// SIGKILL, at random moments and at the one moment that matters: between the two steps that replace a file.
// A new output is given its name in one step, so a kill leaves the folder exactly as it was, or that plus
// the complete output. A replacement is linked under a hidden name and renamed over its target: a kill
// between those two steps leaves the target as it was and the complete output under the hidden name, and
// only then. A key pair being replaced may at worst lose its public key, never be left with a public key
// that does not match the private key beside it; likewise a protected identity and its public half.
// On a file system without unnamed files (the fallback, VARQ_TEST_NO_TMPFILE) the output is written under
// a hidden name from the start, so a kill may also leave a hidden partial file, and a kill while a new name
// is claimed, an empty file of that name.
#include <varq/key_store.h>
#include <varq/varq.h>
#include "envelope_internal.h"

#include "spawn.h"
#include "test_util.h"

#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
    const pid_t pid = test::spawn_work([&] {
        ::close(ready[0]);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) return 2;
        work();
        return 0;
    });
    ASSERT_GE(pid, 0);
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

// Runs `work` in a child that stops itself just before it renames an output into place
// (VARQ_TEST_STOP_BEFORE_RENAME), and kills it there. Returns whether it stopped; a child that never stops
// runs to its end, and must succeed.
bool kill_before_rename(const std::function<void()>& work) {
    test::child_options child;
    child.env = {"VARQ_TEST_STOP_BEFORE_RENAME=1"};
    const pid_t pid = test::spawn_work(
        [&] {
            work();
            return 0;
        },
        child);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
    if (!WIFSTOPPED(status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return false;
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return true;
}

std::string public_der_of_private(const std::string& private_key_file, std::string_view passphrase = {}) {
    pkey_ptr key = load_private_key_file(private_key_file, passphrase);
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

enum class output_kind { encrypted_file, clear_file, key_pair, identity, protected_identity };

struct kill_case {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> work;
    output_kind kind;
    bool replaces;  // an output's name holds a file before the run
    bool claims;    // publishes without replacing (a new key pair): the fallback claims the name first
    int kills;
};

// What a killed run left beside what was there before.
struct leftovers {
    int hidden_copies = 0;   // complete outputs under a hidden name
    int hidden_partial = 0;  // unfinished outputs under a hidden name (the fallback only)
    int left_behind = 0;     // anything else: a failure
};

class Kills : public test::temp_dir_test {
protected:
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    key_file_names today = todays_key_file_names();
    const std::string content = test::pattern_bytes(3 << 20, 7);
    std::string encrypted;
    const hooks quiet{[](std::string_view) {}, {}};
    const std::string pri_path = test::shared_keys().private_path;
    const std::string identity_file = "store/identities/me.pem";
    const std::string identity_half = "store/identities/me.pub";
    const std::string passphrase = "kill test";

    void SetUp() override {
        test::temp_dir_test::SetUp();
        write_file("encrypted-once", content);
        ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "encrypted-once", capture));
        encrypted = read_file("encrypted-once.varq");
        empty_folder();
    }

    std::vector<kill_case> cases() {
        return {
            {"encrypt", [&] { write_file("src", content); },
             [&] { (void)encrypt_file(check_public_key(pub.get()), "src", quiet); }, output_kind::encrypted_file, false,
             false, 30},
            {"encrypt over an earlier output",
             [&] {
                 write_file("src", content);
                 write_file("src.varq", "earlier output");
             },
             [&] { (void)encrypt_file(check_public_key(pub.get()), "src", quiet); }, output_kind::encrypted_file, true,
             false, 20},
            {"decrypt", [&] { write_file("src.varq", encrypted); },
             [&] { decrypt_to_clear(pri.get(), "src.varq", quiet); }, output_kind::clear_file, false, false, 30},
            {"decrypt over an earlier clear file",
             [&] {
                 write_file("src.varq", encrypted);
                 write_file("src.varq.clear", "earlier output");
             },
             [&] { decrypt_to_clear(pri.get(), "src.varq", quiet); }, output_kind::clear_file, true, false, 20},
            {"generate keys", [] {}, [] { generate_key_files(); }, output_kind::key_pair, false, true, 15},
            {"generate keys, replacing today's pair",
             [&] {
                 write_file(today.pri_filename, read_file(test::other_keys().private_path));
                 write_file(today.pub_filename, read_file(test::other_keys().public_path));
             },
             [] { generate_key_files("", true); }, output_kind::key_pair, true, false, 15},
            {"add an identity to the key store", [] { (void)open_key_store("store", true); },
             [&] { add_identity(open_key_store("store", false), "me", pri.get(), "", false); }, output_kind::identity,
             false, true, 15},
            {"add an identity in place of one of that name",
             [&] {
                 const key_store store = open_key_store("store", true);
                 add_identity(store, "me", load_private_key_file(test::other_keys().private_path).get(), "", false);
             },
             [&] { add_identity(open_key_store("store", false), "me", pri.get(), "", true); }, output_kind::identity,
             true, false, 15},
            {"add a protected identity in place of one of that name",
             [&] {
                 const key_store store = open_key_store("store", true);
                 add_identity(store, "me", load_private_key_file(test::other_keys().private_path).get(), passphrase,
                              false);
             },
             [&] { add_identity(open_key_store("store", false), "me", pri.get(), passphrase, true); },
             output_kind::protected_identity, true, false, 15},
        };
    }

    // Whether `file`, found under the output's name `as`, is that output complete.
    bool complete(const kill_case& c, const std::string& file, const std::string& as) {
        try {
            switch (c.kind) {
            case output_kind::encrypted_file: {
                fs::copy_file(file, "check.varq");
                decrypt_to_clear(pri.get(), "check.varq", quiet);
                const bool same = read_file("check.varq.clear") == content;
                fs::remove("check.varq.clear");
                fs::remove("check.varq");
                return same;
            }
            case output_kind::clear_file: return read_file(file) == content;
            case output_kind::key_pair:
                if (as == today.pri_filename) return load_private_key_file(file) != nullptr;
                return load_public_key_file(file) != nullptr;
            case output_kind::identity: return public_der_of_private(file) == public_der_of_private(pri_path);
            case output_kind::protected_identity:
                if (as == identity_half) return public_der_of(file) == public_der_of_private(pri_path);
                return public_der_of_private(file, passphrase) == public_der_of_private(pri_path);
            }
        } catch (const error&) {
            fs::remove("check.varq");
        }
        return false;
    }

    bool is_output(const kill_case& c, const std::string& name) {
        switch (c.kind) {
        case output_kind::encrypted_file: return name == "src.varq";
        case output_kind::clear_file: return name == "src.varq.clear";
        case output_kind::key_pair: return name == today.pri_filename || name == today.pub_filename;
        case output_kind::identity: return name == identity_file;
        case output_kind::protected_identity: return name == identity_file || name == identity_half;
        }
        return false;
    }

    // A file that a replacement removes first, by design: a killed run may leave it gone.
    bool goes_first(const kill_case& c, const std::string& name) const {
        return (c.kind == output_kind::key_pair && name == today.pub_filename) ||
               (c.kind == output_kind::protected_identity && name == identity_half);
    }

    // Compares the folder after a killed run with what it held before, and reports each file that should
    // not be there.
    leftovers check(const kill_case& c, const test::snapshot& before) {
        leftovers found;
        const bool fallback = test::on_fallback();
        const snapshot after = take_snapshot();
        for (const auto& [name, bytes] : after) {
            if (before.contains(name) && before.at(name) == bytes) continue;
            std::smatch hidden;
            if (std::regex_match(name, hidden, std::regex(R"((.*/)?\.([^/]+)\.tmp-[0-9a-f]{12})")) &&
                is_output(c, hidden[1].str() + hidden[2].str())) {
                // A replacement killed between its link and its rename; on the fallback, any output unfinished
                // or unpublished.
                const std::string target = hidden[1].str() + hidden[2].str();
                if (complete(c, name, target) && (fallback || before.contains(target))) {
                    ++found.hidden_copies;
                    continue;
                }
                if (fallback) {
                    ++found.hidden_partial;
                    continue;
                }
            } else if (is_output(c, name)) {
                if (complete(c, name, name)) continue;
                // The fallback claims a new name with an empty file just before renaming the output over it.
                if (fallback && c.claims && bytes.empty() && !before.contains(name)) continue;
            }
            ++found.left_behind;
            ADD_FAILURE() << "left behind: " << name << " (" << bytes.size() << " bytes)";
        }
        for (const auto& [name, bytes] : before)
            if (!after.contains(name) && !goes_first(c, name)) ADD_FAILURE() << "lost: " << name;
        // A public key is never left beside a private key that does not match it.
        if (c.kind == output_kind::key_pair && after.contains(today.pub_filename) &&
            !after.at(today.pub_filename).empty()) {
            EXPECT_TRUE(after.contains(today.pri_filename));
            if (!after.contains(today.pri_filename) ||
                public_der_of(today.pub_filename) != public_der_of_private(today.pri_filename)) {
                ++found.left_behind;
                ADD_FAILURE() << "a public key beside a private key that does not match it";
            }
        }
        // Nor a public half beside an identity it does not describe.
        if (c.kind == output_kind::protected_identity && after.contains(identity_half) &&
            !after.at(identity_half).empty() &&
            (!after.contains(identity_file) ||
             public_der_of(identity_half) != public_der_of_private(identity_file, passphrase))) {
            ++found.left_behind;
            ADD_FAILURE() << "a public half beside an identity it does not describe";
        }
        // Without the fallback, only a replacement can leave a copy, and only the one being renamed.
        if (!fallback) {
            EXPECT_LE(found.hidden_copies, c.replaces ? 1 : 0);
        }
        return found;
    }
};

TEST_F(Kills, AKilledRunLeavesTheFolderAsItWasOrWithTheCompleteOutput) {
    std::mt19937 rng(20261216);
    int runs = 0;
    leftovers total;
    for (const auto& c : cases()) {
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
            const leftovers found = check(c, before);
            total.hidden_copies += found.hidden_copies;
            total.hidden_partial += found.hidden_partial;
            total.left_behind += found.left_behind;
        }
    }
    std::cout << "[ kills    ] " << total.left_behind << " files or mismatched pairs left after " << runs
              << " random kills; " << total.hidden_copies
              << " complete outputs under a hidden name, killed between the link and the rename of a replacement";
    if (test::on_fallback()) std::cout << "; " << total.hidden_partial << " hidden partial files (fallback)";
    std::cout << "\n";
    RecordProperty("left_behind", total.left_behind);
    RecordProperty("kills", runs);
    EXPECT_EQ(total.left_behind, 0);
}

// The window between the two steps of a replacement, every time: the child stops itself there and is
// killed. A new output has no such window: it is published in one step, and the child never stops.
TEST_F(Kills, AKillBetweenTheLinkAndTheRenameLeavesTheTargetAndOneCompleteHiddenCopy) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    const bool fallback = test::on_fallback();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        empty_folder();
        c.prepare();
        const snapshot before = take_snapshot();
        const bool stopped = kill_before_rename(c.work);
        // On the fallback every output is renamed into place, new ones too.
        EXPECT_EQ(stopped, c.replaces || fallback);
        const leftovers found = check(c, before);
        EXPECT_EQ(found.left_behind, 0);
        if (!stopped) {
            EXPECT_EQ(found.hidden_copies, 0);
            EXPECT_EQ(found.hidden_partial, 0);
            for (const auto& [name, bytes] : take_snapshot()) {
                if (before.contains(name)) continue;
                EXPECT_TRUE(is_output(c, name) && complete(c, name, name)) << name;
            }
        } else if (!fallback) {
            EXPECT_EQ(found.hidden_copies, 1);
            // The target is as it was (a key pair's public key goes first, by design).
            const snapshot after = take_snapshot();
            for (const auto& [name, bytes] : before) {
                if (goes_first(c, name)) continue;
                EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name;
            }
        } else {
            EXPECT_GE(found.hidden_copies, 1);
        }
    }
}

}  // namespace
}  // namespace varq
