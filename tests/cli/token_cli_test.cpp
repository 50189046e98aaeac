// Keys on a PKCS#11 token as a user of varq-cli meets them: a handle given where a private key file goes,
// the PIN asked as a passphrase is, and the refusals. The token is SoftHSM2's, made for each test in its
// folder; the varq-cli the tests run finds it through the SOFTHSM2_CONF they inherit.
#include "terminal_session.h"

#include <varq/keys.h>
#include <varq/token_handle.h>

#include "softhsm.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace varq::cli_test {
namespace {

const std::string handle_uri = "pkcs11:token=varq%20test;object=varq;type=private";
const std::string prompt = "PIN of the token 'varq test' (for card.pem): ";

// A folder holding a token "varq test" with an RSA-2048 pair "varq", its public key as pub.pem, the handle
// card.pem, the PIN in pin.txt and a key store of its own.
class TokenCli : public ::testing::Test {
protected:
    fs::path dir, store;
    std::string fingerprint;  // the key's, as varq-cli prints it for pub.pem

    void SetUp() override {
        if (!test::softhsm_available()) GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
        std::string templ = (fs::temp_directory_path() / "varq-token-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        store = dir / "store";
        ::setenv("VARQ_HOME", store.c_str(), 1);
        ASSERT_TRUE(test::make_softhsm_token((dir / "softhsm").string()));
        ASSERT_TRUE(test::make_token_key("varq test", "rsa:2048", "varq", "01"));
        const pkey_ptr pub = test::token_public_key((dir / "softhsm").string(), "varq test", "varq");
        ASSERT_TRUE(pub);
        write_file(dir / "pub.pem", public_key_pem(pub.get()));
        write_token_handle((dir / "card.pem").string(), handle_uri);
        write_file(dir / "pin.txt", test::token_pin + "\n");
        const run_result r = run_cli({"fingerprint", "pub.pem"}, dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        fingerprint = r.out.substr(0, r.out.find("  "));
    }
    void TearDown() override {
        test::forget_softhsm_tokens();
        ::unsetenv("VARQ_HOME");
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    run_result ok(const std::vector<std::string>& args) {
        run_result r = run_cli(args, dir);
        EXPECT_EQ(r.exit_code, 0) << "varq-cli " << args.front() << ":\n" << r.err;
        return r;
    }
    // Writes `names` and encrypts each for the token's key.
    void encrypt_for_the_token(const std::vector<std::string>& names) {
        std::vector<std::string> args{"encrypt", "-q", "-k", "pub.pem"};
        for (const std::string& name : names) {
            write_file(dir / name, "content of " + name + "\n");
            args.push_back(name);
        }
        ok(args);
    }
    void expect_decrypted(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            EXPECT_EQ(read_file(dir / (name + ".varq.clear")), "content of " + name + "\n") << name;
    }
    void remove_outputs(const std::vector<std::string>& names) {
        for (const std::string& name : names) fs::remove(dir / (name + ".varq.clear"));
    }
};

std::string decrypted_lines(const std::vector<std::string>& names, const std::string& identity = {}) {
    std::string lines;
    for (const std::string& name : names) {
        lines += "File decrypted and saved as " + name + ".varq.clear";
        lines += identity.empty() ? "\n" : ", opened with the identity '" + identity + "'\n";
    }
    return lines;
}

TEST_F(TokenCli, decrypt_with_a_handle_logs_in_once_for_a_whole_batch) {
    const std::vector<std::string> files{"a", "b", "c", "d", "e", "f"};
    encrypt_for_the_token(files);
    std::vector<std::string> args{"decrypt", "-k", "card.pem", "--passphrase-file", "pin.txt"};
    for (const std::string& name : files) args.push_back(name + ".varq");
    run_result r = ok(args);
    EXPECT_EQ(r.out, decrypted_lines(files));
    EXPECT_EQ(r.err, "");
    expect_decrypted(files);
    EXPECT_EQ(file_mode(dir / "a.varq.clear"), 0600u);

    // On the terminal: one question for the batch, with echo off, and standard input left alone.
    remove_outputs(files);
    args = {"decrypt", "-q", "-k", "card.pem"};
    for (const std::string& name : files) args.push_back(name + ".varq");
    const session_result s = run_session(args, dir, true, {{prompt, test::token_pin + "\n"}}, "not the PIN\n");
    EXPECT_EQ(s.exit_code, 0) << s.err << s.terminal;
    EXPECT_EQ(s.terminal, prompt + "\r\n");
    EXPECT_EQ(s.stdin_left, "not the PIN\n");
    expect_decrypted(files);

    // Through a pipeline too.
    run_options from_a;
    from_a.stdin_file = (dir / "a.varq").string();
    r = run_cli({"decrypt", "-k", "card.pem", "--passphrase-file", "pin.txt", "-"}, dir, from_a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "content of a\n");
}

// A wrong PIN on the terminal is asked again, saying what the token says about the tries left; from a
// file it is final. Either way, nothing is written until the PIN is right.
TEST_F(TokenCli, a_wrong_pin_is_asked_again_on_the_terminal_only) {
    encrypt_for_the_token({"a"});
    const std::string again = "Wrong PIN; few tries are left before the token locks it; try again.";
    session_result s = run_session({"decrypt", "-k", "card.pem", "a.varq"}, dir, true,
                                   {{prompt, "0000\n"}, {again, ""}, {prompt, test::token_pin + "\n"}});
    EXPECT_EQ(s.exit_code, 0) << s.err << s.terminal;
    EXPECT_EQ(s.terminal, prompt + "\r\n" + again + "\r\n" + prompt + "\r\n");
    EXPECT_EQ(s.out, decrypted_lines({"a"}));
    expect_decrypted({"a"});

    remove_outputs({"a"});
    s = run_session({"decrypt", "-k", "card.pem", "a.varq"}, dir, true,
                    {{prompt, "0000\n"}, {prompt, "1111\n"}, {prompt, "2222\n"}});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(
        s.err,
        "varq-cli: card.pem: wrong PIN for the token 'varq test'; few tries are left before the token locks it\n");
    EXPECT_FALSE(fs::exists(dir / "a.varq.clear"));

    write_file(dir / "wrong.txt", "0000\n");
    s = run_session({"decrypt", "-k", "card.pem", "--passphrase-file", "wrong.txt", "a.varq"}, dir, true);
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.terminal, "");
    EXPECT_EQ(
        s.err,
        "varq-cli: card.pem: wrong PIN for the token 'varq test'; few tries are left before the token locks it\n");
    EXPECT_FALSE(fs::exists(dir / "a.varq.clear"));
}

TEST_F(TokenCli, fingerprint_reads_the_key_on_the_token_without_a_pin) {
    const session_result s = run_session({"fingerprint", "card.pem", "pub.pem"}, dir, true);
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.terminal, "");  // nothing asked
    EXPECT_EQ(s.out, fingerprint + "  card.pem\n" + fingerprint + "  pub.pem\n");
    // The same digits as openssl gives for the public key read out of the token.
    std::string digest =
        shell("openssl pkey -pubin -in '" + (dir / "pub.pem").string() + "' -outform DER | sha256sum | cut -d' ' -f1");
    std::string spaced;
    for (std::size_t i = 0; i + 1 < digest.size(); i += 4) spaced += (i ? " " : "") + digest.substr(i, 4);
    EXPECT_EQ(fingerprint, spaced);
}

// A token that is not there fails at once, naming the token to insert, without asking for a PIN.
TEST_F(TokenCli, an_absent_token_is_named_at_once) {
    encrypt_for_the_token({"a"});
    ok({"identity", "add", "open", test::shared_keys().private_path});  // the store exists before
    write_token_handle((dir / "gone.pem").string(), "pkcs11:token=Office%20card;object=varq");
    const std::string absent = "the token 'Office card' is not present: insert it and try again\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"decrypt", {"decrypt", "-k", "gone.pem", "a.varq"}, "varq-cli: gone.pem: " + absent},
        {"fingerprint", {"fingerprint", "gone.pem"}, "varq-cli: gone.pem: " + absent},
        {"identity add", {"identity", "add", "office", "gone.pem"}, "varq-cli: office: 'gone.pem': " + absent},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = list_tree(dir);
        const session_result s = run_session(c.args, dir, true);
        EXPECT_EQ(s.exit_code, 1);
        EXPECT_EQ(s.terminal, "");
        EXPECT_EQ(s.err, c.err);
        EXPECT_EQ(list_tree(dir), before);
    }
}

// The key store keeps the handle; decrypt without -k asks the PIN only for the files no open identity
// opens, once, and names the identity that opened each.
TEST_F(TokenCli, an_identity_on_a_token) {
    run_result r = ok({"identity", "add", "card", "card.pem"});
    const fs::path kept = store / "identities/card.pem";
    EXPECT_EQ(r.out, kept.string() + "\n");
    EXPECT_EQ(r.err, "Fingerprint: " + fingerprint + "\n");
    EXPECT_EQ(read_file(kept), read_file(dir / "card.pem"));
    EXPECT_EQ(file_mode(kept), 0600u);
    ok({"identity", "add", "open", test::shared_keys().private_path});
    const std::string open_fingerprint =
        ok({"fingerprint", test::shared_keys().public_path}).out.substr(0, fingerprint.size());

    r = ok({"identity", "list"});
    EXPECT_EQ(r.out, "card  " + fingerprint + "  (on the token 'varq test')\nopen  " + open_fingerprint + "\n");
    EXPECT_EQ(ok({"identity", "show", "card"}).out, read_file(dir / "pub.pem"));

    encrypt_for_the_token({"t1", "t2"});
    write_file(dir / "o1", "content of o1\n");
    ok({"encrypt", "-q", "-k", test::shared_keys().public_path, "o1"});
    const std::string asked = "PIN of the token 'varq test' (for " + kept.string() + "): ";
    session_result s = run_session({"decrypt", "o1.varq"}, dir, true);
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.terminal, "");  // the open identity opened it: no PIN asked
    EXPECT_EQ(s.out, decrypted_lines({"o1"}, "open"));
    remove_outputs({"o1"});
    s = run_session({"decrypt", "t1.varq", "o1.varq", "t2.varq"}, dir, true, {{asked, test::token_pin + "\n"}});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.terminal, asked + "\r\n");  // once, for t1
    EXPECT_EQ(s.out,
              decrypted_lines({"t1"}, "card") + decrypted_lines({"o1"}, "open") + decrypted_lines({"t2"}, "card"));
    expect_decrypted({"t1", "t2"});
    remove_outputs({"t1"});
    r = run_cli({"decrypt", "--passphrase-file", "pin.txt", "t1.varq"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, decrypted_lines({"t1"}, "card"));

    // Encrypting for oneself by name uses the public key read from the token.
    write_file(dir / "self", "content of self\n");
    ok({"encrypt", "-q", "-r", "card", "self"});
    ok({"decrypt", "-q", "-k", "card.pem", "--passphrase-file", "pin.txt", "self.varq"});
    expect_decrypted({"self"});

    // Without the token, the list still names it.
    ::setenv("SOFTHSM2_CONF", "/nonexistent/softhsm2.conf", 1);
    r = ok({"identity", "list"});
    EXPECT_EQ(r.out, "card  (on the token 'varq test', not present)\nopen  " + open_fingerprint + "\n");
}

// A handle names a key that never leaves its token: what would read or rewrite the key refuses it, and
// changes nothing.
TEST_F(TokenCli, what_a_handle_cannot_do_is_refused) {
    write_file(dir / "a.txt", "hello\n");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"passwd",
         {"passwd", "card.pem"},
         "varq-cli: card.pem: names a key on a token, which has no passphrase: the token's PIN guards it, and only "
         "the token's own tools change that PIN\n"},
        {"passwd --remove", {"passwd", "--remove", "card.pem"}, ""},
        {"encrypt -k",
         {"encrypt", "-k", "card.pem", "a.txt"},
         "varq-cli: card.pem: names a private key on a token; "
         "choose the public key file\n"},
        {"decrypt with no terminal",
         {"decrypt", "-k", "card.pem", "a.txt"},
         "varq-cli: card.pem: needs the PIN of the token 'varq test': there is no terminal to ask on; give it "
         "with --passphrase-file FILE\n"},
    };
    rows[1].err = rows[0].err;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = list_tree(dir);
        const std::string handle = read_file(dir / "card.pem");
        const run_result r = run_cli(c.args, dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_tree(dir), before);
        EXPECT_EQ(read_file(dir / "card.pem"), handle);
    }
}

// Files that two other implementations of the format wrote for the token's public key.
TEST_F(TokenCli, files_the_peers_wrote_decrypt_with_the_handle) {
    const std::string content = test::pattern_bytes(100000, 7);
    write_file(dir / "src", content);
    struct peer {
        const char* program;
        std::string script;
    } peers[] = {{"/usr/bin/python3", VARQ_INTEROP_PYTHON}, {"/usr/bin/node", VARQ_INTEROP_NODE}};
    std::vector<std::string> args{"decrypt", "-q", "-k", "card.pem", "--passphrase-file", "pin.txt"};
    for (const peer& p : peers) {
        if (::access(p.program, X_OK) != 0) {
            ADD_FAILURE() << p.program << " is not installed (scripts/install-deps.sh)";
            continue;
        }
        const std::string out = fs::path(p.program).filename().string() + ".varq";
        shell("cd '" + dir.string() + "' && " + p.program + " '" + p.script + "' encrypt pub.pem src " + out);
        args.push_back(out);
    }
    ok(args);
    for (std::size_t i = 6; i < args.size(); ++i) EXPECT_EQ(read_file(dir / (args[i] + ".clear")), content) << args[i];
}

// The same token seen through a test module that reports PIN states SoftHSM2 never does and logs the calls
// that log in and end a session: registered with p11-kit in a HOME of the test's own, as a user registers a
// module, with its token named "varq shim". p11-kit reads no user's modules in a program run by root: there,
// varq-cli runs as an unprivileged user, the folder given to it.
class TokenShimCli : public TokenCli {
protected:
    std::string old_home;
    fs::path calls;
    std::optional<uid_t> user;

    run_result run_as_user(const std::vector<std::string>& args, run_options options = {}) {
        options.user = user;
        return run_cli(args, dir, options);
    }

    void SetUp() override {
        TokenCli::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path modules = dir / "home/.config/pkcs11/modules";
        fs::create_directories(modules);
        write_file(modules / "varq-shim.module", std::string("module: ") + VARQ_PKCS11_SHIM + "\n");
        if (const char* home = std::getenv("HOME")) old_home = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        calls = dir / "home/calls.log";
        ::setenv("PKCS11_SHIM_LOG", calls.c_str(), 1);
        write_token_handle((dir / "shim.pem").string(), "pkcs11:token=varq%20shim;object=varq;type=private");
        if (::geteuid() == 0) {
            user = 65534;
            for (const auto& entry : fs::recursive_directory_iterator(dir)) give_to_user(entry.path());
            give_to_user(dir);
        }
    }
    void give_to_user(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), *user, 65534), 0) << path; }
    void TearDown() override {
        if (old_home.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", old_home.c_str(), 1);
        ::unsetenv("PKCS11_SHIM_LOG");
        ::unsetenv("PKCS11_SHIM_PIN");
        TokenCli::TearDown();
    }
    // The calls logged since the last time, which are forgotten.
    std::string calls_made() {
        std::string made = fs::exists(calls) ? read_file(calls) : "";
        fs::remove(calls);
        return made;
    }
};

// One login for a whole batch; the session is logged out and closed and the module finalised when the
// command ends, an interrupted one too (it then ends by the signal, having written nothing).
TEST_F(TokenShimCli, the_session_ends_on_every_path) {
    const std::vector<std::string> files{"a", "b", "c", "d"};
    encrypt_for_the_token(files);
    const std::string session = "C_Login\nC_Logout\nC_CloseSession\nC_Finalize\n";
    const run_result all = run_as_user(
        {"decrypt", "-q", "-k", "shim.pem", "--passphrase-file", "pin.txt", "a.varq", "b.varq", "c.varq", "d.varq"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    expect_decrypted(files);
    EXPECT_EQ(calls_made(), session);
    remove_outputs(files);

    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::vector<std::string> before = list_tree(dir);
        run_options options;
        options.pending_signal = sig;
        const run_result r =
            run_as_user({"decrypt", "-k", "shim.pem", "--passphrase-file", "pin.txt", "a.varq", "b.varq"}, options);
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(calls_made(), session);
        EXPECT_EQ(list_tree(dir), before);
    }
}

// What the token says of its PIN is said as such: one try left before the first question, and after a wrong
// PIN; a locked PIN at once, with no PIN asked or tried.
TEST_F(TokenShimCli, the_token_s_word_on_its_pin_is_passed_on) {
    encrypt_for_the_token({"a"});
    const std::string asked = "PIN of the token 'varq shim' (for shim.pem): ";
    ::setenv("PKCS11_SHIM_PIN", "final_try", 1);
    const std::string careful = "Careful: one more wrong PIN locks it.";
    session_result s = run_session({"decrypt", "-q", "-k", "shim.pem", "a.varq"}, dir, true,
                                   {{asked, "0000\n"}, {asked, test::token_pin + "\n"}}, "", user);
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.terminal,
              careful + "\r\n" + asked + "\r\nWrong PIN; one more wrong PIN locks it; try again.\r\n" + asked + "\r\n");
    expect_decrypted({"a"});
    write_file(dir / "wrong.txt", "0000\n");
    s = run_session({"decrypt", "-k", "shim.pem", "--passphrase-file", "wrong.txt", "a.varq"}, dir, true, {}, "", user);
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.err, "varq-cli: shim.pem: wrong PIN for the token 'varq shim'; one more wrong PIN locks it\n");

    ::setenv("PKCS11_SHIM_PIN", "locked", 1);
    calls_made();
    s = run_session({"decrypt", "-k", "shim.pem", "a.varq"}, dir, true, {}, "", user);
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.terminal, "");
    EXPECT_EQ(s.err,
              "varq-cli: shim.pem: the PIN of the token 'varq shim' is locked; only the token's own tools unlock it "
              "(with its PUK or SO PIN)\n");
    EXPECT_EQ(calls_made(), "C_CloseSession\nC_Finalize\n");  // never a login
}

}  // namespace
}  // namespace varq::cli_test
