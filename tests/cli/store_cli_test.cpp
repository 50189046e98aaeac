// The key store as a user meets it: keys kept by name, encrypt -r NAME, decrypt without -k trying each
// identity, and the refusals that must change nothing.
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace varq::cli_test {
namespace {

const std::string fixtures = std::string(VARQ_TEST_DATA) + "/keys/";
const std::string fixture_passphrase = "fixture passphrase";

// The fingerprint varq-cli prints for a key file.
std::string fingerprint_of(const fs::path& key, const fs::path& cwd) {
    const run_result r = run_cli({"fingerprint", key.string()}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find("  "));
}

run_options with_env(std::vector<std::string> env) {
    run_options options;
    options.env = std::move(env);
    return options;
}

class StoreCli : public ::testing::Test {
protected:
    fs::path dir, store;

    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "varq-store-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        store = dir / "store";
        // Every run of this test program, terminal sessions included, uses this store and no other.
        ::setenv("VARQ_HOME", store.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VARQ_HOME");
        std::error_code ec;
        fs::permissions(store, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    run_result ok(const std::vector<std::string>& args, const run_options& options = {}) {
        run_result r = run_cli(args, dir, options);
        EXPECT_EQ(r.exit_code, 0) << "varq-cli " << args.front() << ":\n" << r.err;
        return r;
    }
    std::string encrypt_for(const std::string& public_key, const std::string& name) {
        test::write_file(dir / name, "content of " + name + "\n");
        ok({"encrypt", "-q", "-k", public_key, name});
        return name + ".varq";
    }
};

// Alice makes a pair whose private key her store keeps; Bob pins her public key by its fingerprint, encrypts
// for her by name, and she decrypts with no key path, each from a store of their own, made on first use.
TEST_F(StoreCli, two_people_round_trip_from_fresh_stores) {
    const fs::path alice = dir / "alice", bob = dir / "bob";
    fs::create_directories(alice);
    fs::create_directories(bob);
    const run_options as_alice = with_env({"VARQ_HOME=" + (alice / "store").string()});
    const run_options as_bob = with_env({"VARQ_HOME=" + (bob / "store").string()});

    run_result r = run_cli({"keygen", "--name", "alice"}, alice, as_alice);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path kept = alice / "store/identities/alice.pem";
    EXPECT_EQ(r.out, kept.string() + "\nalice.pem\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Fingerprint: [0-9a-f ]{79}\n"))) << r.err;
    const std::string fingerprint = r.err.substr(13, 79);
    for (const char* folder : {"store", "store/identities", "store/recipients"})
        EXPECT_EQ(file_mode(alice / folder), 0700u) << folder;
    EXPECT_EQ(file_mode(kept), 0600u);
    // The kept key is an ordinary PKCS #1 key file that openssl reads.
    EXPECT_EQ(shell("openssl pkey -in '" + kept.string() + "' -pubout"), read_file(alice / "alice.pem"));

    fs::copy_file(alice / "alice.pem", bob / "alice.pem");
    std::string spaced_upper = fingerprint;
    for (char& c : spaced_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r = run_cli({"recipient", "add", "alice", "alice.pem", "--fingerprint", spaced_upper}, bob, as_bob);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Fingerprint: " + fingerprint + "\n");
    EXPECT_EQ(read_file(bob / "store/recipients/alice.pem"), read_file(alice / "alice.pem"));

    const std::string report = test::pattern_bytes(70000, 3);
    test::write_file(bob / "report.pdf", report);
    ASSERT_EQ(run_cli({"encrypt", "-r", "alice", "report.pdf"}, bob, as_bob).exit_code, 0);
    fs::copy_file(bob / "report.pdf.varq", alice / "report.pdf.varq");
    r = run_cli({"decrypt", "report.pdf.varq"}, alice, as_alice);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "File decrypted and saved as report.pdf.varq.clear, opened with the identity 'alice'\n");
    EXPECT_EQ(read_file(alice / "report.pdf.varq.clear"), report);
    EXPECT_EQ(file_mode(alice / "report.pdf.varq.clear"), 0600u);
}

// Without VARQ_HOME the store is $XDG_DATA_HOME/varq, or ~/.local/share/varq when XDG_DATA_HOME is unset or
// not an absolute path; its folders, and those made on the way to it, are the user's alone.
TEST_F(StoreCli, the_store_lies_where_the_environment_says) {
    const std::string home = (dir / "home").string();
    struct row {
        const char* what;
        std::string xdg;
        fs::path store;
    };
    const row rows[] = {
        {"XDG_DATA_HOME", (dir / "xdg").string(), dir / "xdg/varq"},
        {"no XDG_DATA_HOME", "", dir / "home/.local/share/varq"},
        {"a relative XDG_DATA_HOME", "xdg", dir / "home/.local/share/varq"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const run_result made = run_cli({"recipient", "add", "bob", test::shared_keys().public_path}, dir,
                                        with_env({"VARQ_HOME=", "XDG_DATA_HOME=" + r.xdg, "HOME=" + home}));
        EXPECT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(made.out, (r.store / "recipients/bob.pem").string() + "\n");
        for (fs::path folder = r.store; folder != dir; folder = folder.parent_path())
            EXPECT_EQ(file_mode(folder), 0700u) << folder;
        fs::remove_all(dir / "home");
        fs::remove_all(dir / "xdg");
    }
}

// Three identities, one protected: each file is tried with the open ones first, and the passphrase is asked
// only once a file needs the protected one, and once for the whole command.
TEST_F(StoreCli, decrypt_asks_a_passphrase_only_for_the_files_that_need_it) {
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    // "a-locked" sorts first, yet is tried last.
    ok({"identity", "add", "a-locked", fixtures + "pkcs8-aes128.pem", "--passphrase-file", "pass.txt"});
    ok({"identity", "add", "b-open", test::shared_keys().private_path});
    ok({"identity", "add", "c-open", test::other_keys().private_path});
    const std::string x1 = encrypt_for(test::shared_keys().public_path, "x1");
    const std::string x2 = encrypt_for(fixtures + "public.pem", "x2");
    const std::string x3 = encrypt_for(test::other_keys().public_path, "x3");
    const std::string x4 = encrypt_for(fixtures + "public.pem", "x4");
    const std::string prompt = "Passphrase for " + (store / "identities/a-locked.pem").string() + ": ";
    const auto opened = [](const std::string& file, const std::string& identity) {
        return "File decrypted and saved as " + file + ".clear, opened with the identity '" + identity + "'\n";
    };

    session_result r = run_session({"decrypt", x1, x3}, dir, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.terminal, "");  // nothing asked
    EXPECT_EQ(r.out, opened(x1, "b-open") + opened(x3, "c-open"));

    for (const char* clear : {"x1.varq.clear", "x3.varq.clear"}) fs::remove(dir / clear);
    r = run_session({"decrypt", x1, x2, x3, x4}, dir, true, {{prompt, fixture_passphrase + "\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.terminal, prompt + "\r\n");  // once, for x2; x4 finds the identity open
    EXPECT_EQ(r.out, opened(x1, "b-open") + opened(x2, "a-locked") + opened(x3, "c-open") + opened(x4, "a-locked"));
    for (const char* name : {"x1", "x2", "x3", "x4"})
        EXPECT_EQ(read_file(dir / (std::string(name) + ".varq.clear")), "content of " + std::string(name) + "\n");

    // With no terminal, the files the open identities open still are; the other says why it is not.
    for (const char* clear : {"x1.varq.clear", "x2.varq.clear"}) fs::remove(dir / clear);
    r = run_session({"decrypt", x2, x1}, dir, false);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, opened(x1, "b-open"));
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("varq-cli: [^\n]*a-locked\\.pem: is protected by a passphrase, [^\n]*\n"
                          "varq-cli: x2\\.varq: none of your 3 identities \\(a-locked, b-open, c-open\\) opens "
                          "this file\n")))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "x2.varq.clear"));
}

TEST_F(StoreCli, identities_and_recipients_are_listed_shown_replaced_and_removed) {
    const std::string me = fingerprint_of(test::shared_keys().public_path, dir);
    const std::string other = fingerprint_of(test::other_keys().public_path, dir);
    const std::string locked = fingerprint_of(fixtures + "public.pem", dir);
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    ok({"identity", "add", "me", test::shared_keys().private_path});
    ok({"identity", "add", "locked", fixtures + "pkcs1-aes256.pem", "--passphrase-file", "pass.txt"});
    ok({"recipient", "add", "bob", test::other_keys().public_path});
    // A protected key is kept in varq's own protected form, with the same passphrase.
    EXPECT_NE(read_file(store / "identities/locked.pem").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    EXPECT_EQ(ok({"identity", "list"}).out, "locked  " + locked + "  (protected)\nme  " + me + "\n");
    EXPECT_EQ(ok({"recipient", "list"}).out, "bob  " + other + "\n");
    EXPECT_EQ(ok({"fingerprint"}).out,
              "Identities:\nlocked  " + locked + "  (protected)\nme  " + me + "\nRecipients:\nbob  " + other + "\n");
    EXPECT_EQ(ok({"identity", "show", "me"}).out, read_file(test::shared_keys().public_path));
    EXPECT_EQ(ok({"identity", "show", "locked"}).out, read_file(fixtures + "public.pem"));
    EXPECT_EQ(ok({"recipient", "show", "bob"}).out, read_file(test::other_keys().public_path));

    // Encrypting for oneself by an identity's name.
    test::write_file(dir / "note.txt", "to myself\n");
    ok({"encrypt", "-q", "-r", "me", "note.txt"});
    ok({"decrypt", "-q", "-k", test::shared_keys().private_path, "note.txt.varq"});
    EXPECT_EQ(read_file(dir / "note.txt.varq.clear"), "to myself\n");

    ok({"recipient", "add", "--force", "bob", test::shared_keys().public_path});
    EXPECT_EQ(ok({"recipient", "list"}).out, "bob  " + me + "\n");
    ok({"identity", "remove", "locked"});
    ok({"recipient", "remove", "bob"});
    EXPECT_EQ(ok({"fingerprint"}).out, "Identities:\nme  " + me + "\nRecipients:\n");
    EXPECT_EQ(list_tree(store), (std::vector<std::string>{"identities/", "identities/me.pem", "recipients/"}));

    // keygen --name protects the kept key when asked to, and writes the public key where --dir says.
    const run_result made = ok({"keygen", "--name", "sealed", "--passphrase-file", "pass.txt", "--dir", "out"});
    EXPECT_EQ(made.out, (store / "identities/sealed.pem").string() + "\nout/sealed.pem\n");
    EXPECT_NE(read_file(store / "identities/sealed.pem").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(ok({"identity", "show", "sealed"}).out, read_file(dir / "out/sealed.pem"));
}

// A protected identity keeps its public key beside it (NAME.pub), so that listing, showing and encrypting
// for oneself ask for nothing and work with no terminal; the passphrase is needed only to decrypt.
TEST_F(StoreCli, a_protected_identity_gives_its_public_key_without_its_passphrase) {
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    ok({"keygen", "--name", "me", "--passphrase-file", "pass.txt"});
    const std::string me = fingerprint_of(dir / "me.pem", dir);
    EXPECT_EQ(list_tree(store),
              (std::vector<std::string>{"identities/", "identities/me.pem", "identities/me.pub", "recipients/"}));
    EXPECT_EQ(file_mode(store / "identities/me.pub") & 0133u, 0u);
    EXPECT_EQ(read_file(store / "identities/me.pub"), read_file(dir / "me.pem"));

    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    test::write_file(dir / "note.txt", "to myself\n");
    const row rows[] = {
        {{"identity", "list"}, "me  " + me + "  (protected)\n"},
        {{"fingerprint"}, "Identities:\nme  " + me + "  (protected)\nRecipients:\n"},
        {{"identity", "show", "me"}, read_file(dir / "me.pem")},
        {{"encrypt", "-r", "me", "note.txt"}, "File encrypted and saved as note.txt.varq\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.front());
        const session_result got = run_session(r.args, dir, false);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, "");
    }
    ok({"decrypt", "-q", "-k", (store / "identities/me.pem").string(), "--passphrase-file", "pass.txt",
        "note.txt.varq"});
    EXPECT_EQ(read_file(dir / "note.txt.varq.clear"), "to myself\n");

    // The public half is one of the files encrypt -r reads: never its output.
    const run_result over =
        run_cli({"encrypt", "--force", "-r", "me", "-o", "store/identities/me.pub", "note.txt"}, dir);
    EXPECT_EQ(over.exit_code, 1);
    EXPECT_NE(over.err.find("is the output as well"), std::string::npos) << over.err;
    EXPECT_EQ(read_file(store / "identities/me.pub"), read_file(dir / "me.pem"));

    ok({"identity", "remove", "me"});
    EXPECT_EQ(list_tree(store), (std::vector<std::string>{"identities/", "recipients/"}));
}

// An identity kept before public halves were has none: it is listed with a note, and its public key is read
// with its passphrase, as before.
TEST_F(StoreCli, a_protected_identity_without_a_public_half_works_as_before) {
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    ok({"identity", "add", "old", fixtures + "pkcs8-aes128.pem", "--passphrase-file", "pass.txt"});
    fs::remove(store / "identities/old.pub");
    test::write_file(dir / "note.txt", "to myself\n");

    EXPECT_EQ(ok({"identity", "list"}).out, "old  (protected: 'identity show' gives its public key)\n");
    EXPECT_EQ(ok({"identity", "show", "old", "--passphrase-file", "pass.txt"}).out, read_file(fixtures + "public.pem"));
    session_result r = run_session({"encrypt", "-r", "old", "note.txt"}, dir, false);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("old\\.pem' is protected by a passphrase"))) << r.err;
    EXPECT_FALSE(fs::exists(dir / "note.txt.varq"));
    const std::string prompt = "Passphrase for " + (store / "identities/old.pem").string() + ": ";
    r = run_session({"encrypt", "-r", "old", "note.txt"}, dir, true, {{prompt, fixture_passphrase + "\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.terminal, prompt + "\r\n");
    ok({"identity", "remove", "old"});
    EXPECT_EQ(list_tree(store), (std::vector<std::string>{"identities/", "recipients/"}));
}

// Replacing an identity replaces its public half, or removes it when the new key has none; and a name that
// ends as a public half's file does ("x.pub") lives beside "x" without either touching the other.
TEST_F(StoreCli, replaced_and_neighbouring_identities_keep_their_own_public_halves) {
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    const std::string fixture = fingerprint_of(fixtures + "public.pem", dir);
    const std::string shared = fingerprint_of(test::shared_keys().public_path, dir);
    ok({"identity", "add", "x.pub", fixtures + "pkcs1-aes256.pem", "--passphrase-file", "pass.txt"});
    ok({"keygen", "--name", "x", "--passphrase-file", "pass.txt"});
    const std::string first = fingerprint_of(dir / "x.pem", dir);
    EXPECT_EQ(ok({"identity", "list"}).out, "x  " + first + "  (protected)\nx.pub  " + fixture + "  (protected)\n");

    ok({"keygen", "--name", "x", "--force", "--passphrase-file", "pass.txt"});
    const std::string second = fingerprint_of(dir / "x.pem", dir);
    EXPECT_NE(second, first);
    EXPECT_EQ(ok({"identity", "show", "x"}).out, read_file(dir / "x.pem"));
    EXPECT_EQ(ok({"identity", "list"}).out, "x  " + second + "  (protected)\nx.pub  " + fixture + "  (protected)\n");

    ok({"identity", "add", "--force", "x", test::shared_keys().private_path});
    EXPECT_EQ(ok({"identity", "list"}).out, "x  " + shared + "\nx.pub  " + fixture + "  (protected)\n");
    EXPECT_FALSE(fs::exists(store / "identities/x.pub"));

    ok({"identity", "remove", "x"});
    EXPECT_EQ(list_tree(store),
              (std::vector<std::string>{"identities/", "identities/x.pub.pem", "identities/x.pub.pub", "recipients/"}));
    EXPECT_EQ(ok({"identity", "show", "x.pub"}).out, read_file(fixtures + "public.pem"));
}

// A folder on the way to the store that its user may pass through but not list (mode 0711, as the parent
// of shared homes often is) is checked without being read.
TEST_F(StoreCli, a_folder_on_the_way_that_cannot_be_listed_is_passed_through) {
    const bool root = ::geteuid() == 0;
    const fs::path home = dir / "home";
    fs::create_directory(home);
    fs::copy_file(test::other_keys().public_path, home / "pub.pem");
    run_options options = with_env({"VARQ_HOME=" + (home / "store").string()});
    if (root) {
        options.user = 65534;  // root reads any folder
        for (const fs::path& p : {home, home / "pub.pem"}) ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    }
    const fs::perms pass_only = fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec | (root ? fs::perms::owner_read : fs::perms::none);
    fs::permissions(dir, pass_only);
    const run_result r = run_cli({"recipient", "add", "bob", "pub.pem"}, home, options);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, (home / "store/recipients/bob.pem").string() + "\n");
}

// Each refusal names what is wrong, exits 1 (2 for a usage error) and changes nothing: not the store, not the
// folder the command runs in.
TEST_F(StoreCli, refusals_change_nothing) {
    ok({"identity", "add", "me", test::shared_keys().private_path});
    ok({"identity", "add", "work", fixtures + "pkcs1.pem"});
    ok({"recipient", "add", "bob", test::other_keys().public_path});
    fs::copy_file(test::other_keys().public_path, dir / "pub.pem");
    fs::copy_file(test::other_keys().private_path, dir / "pri.pem");
    const std::string for_bob = encrypt_for("pub.pem", "report.txt");
    const std::string for_me = encrypt_for(test::shared_keys().public_path, "mine.txt");
    const std::string outside = (dir / "outside").string();

    struct refusal {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string err;                        // a regular expression
        std::function<void()> prepare = [] {};  // changes made before the run, undone after it
        std::function<void()> undo = [] {};
        std::vector<std::string> env = {};
    };
    const std::string long_name(65, 'a');
    const std::vector<refusal> refusals{
        {"an unsafe name",
         {"identity", "add", "../x", "pri.pem"},
         1,
         "varq-cli: \\.\\./x: cannot name a key: it starts with '\\.'\n"},
        {"a name with a slash",
         {"recipient", "add", "a/b", "pub.pem"},
         1,
         "varq-cli: a/b: cannot name a key: it holds a character other than [^\n]+\n"},
        {"a name too long",
         {"keygen", "--name", long_name},
         1,
         "varq-cli: a{65}: cannot name a key: it is longer than 64 characters\n"},
        {"a recipient file that is a private key",
         {"recipient", "add", "carol", "pri.pem"},
         1,
         "varq-cli: carol: 'pri\\.pem' holds a private key; choose the public key file\n"},
        {"an identity file that is a public key",
         {"identity", "add", "carol", "pub.pem"},
         1,
         "varq-cli: carol: 'pub\\.pem' holds a public key; choose the private key file\n"},
        {"a duplicate name",
         {"recipient", "add", "bob", "pub.pem"},
         1,
         "varq-cli: bob: there is already a recipient named 'bob'; --force replaces it\n"},
        {"a duplicate identity from keygen",
         {"keygen", "--name", "me"},
         1,
         "varq-cli: me: there is already an identity named 'me'; --force replaces it\n"},
        {"a fingerprint that differs",
         {"recipient", "add", "carol", "pub.pem", "--fingerprint", std::string(64, '0')},
         1,
         "varq-cli: carol: 'pub\\.pem' has the fingerprint [0-9a-f ]{79}, not the one given \\([0 ]{79}\\); "
         "nothing kept\n"},
        {"a fingerprint too short",
         {"recipient", "add", "carol", "pub.pem", "--fingerprint", "12ab"},
         1,
         "varq-cli: carol: the fingerprint '12ab' has 4 hex digits, not 64\n"},
        {"-r and -k together",
         {"encrypt", "-r", "bob", "-k", "pub.pem", "report.txt"},
         2,
         "varq-cli: --key excludes --recipient\nRun 'varq-cli encrypt --help' for usage and examples\\.\n"},
        {"an unknown name",
         {"encrypt", "-r", "bbo", "report.txt"},
         1,
         "varq-cli: bbo: no recipient or identity of that name; did you mean bob\\?\n"},
        {"a key file given to -r",
         {"encrypt", "-r", "pub.pem", "report.txt"},
         1,
         "varq-cli: pub\\.pem: is a file, not a name in the key store; -k takes a key file: -k 'pub\\.pem'\n"},
        {"a key file path given to -r",
         {"encrypt", "-r", "./pub.pem", "report.txt"},
         1,
         "varq-cli: \\./pub\\.pem: is a file, not a name in the key store; -k takes a key file: -k '\\./pub\\.pem'\n"},
        {"a file none of the identities opens",
         {"decrypt", for_bob},
         1,
         "varq-cli: report\\.txt\\.varq: none of your 2 identities \\(me, work\\) opens this file\n"},
        {"a missing name", {"identity", "remove", "ghost"}, 1, "varq-cli: ghost: no identity named 'ghost'\n"},
        {"a store others can write",
         {"recipient", "add", "carol", "pub.pem"},
         1,
         "varq-cli: carol: bad permissions for the key store: other users can write '[^']*/store' \\(mode 777\\); "
         "make it yours alone with: chmod go-w [^\n]*/store\n",
         [&] { fs::permissions(store, fs::perms::all); },
         [&] { fs::permissions(store, fs::perms::owner_all); }},
        {"a store reached through a symbolic link",
         {"decrypt", for_bob},
         1,
         "varq-cli: [^\n]*/link: is a symbolic link, which the key store never follows; give the real folder "
         "instead\n",
         [&] { fs::create_directory_symlink(store, dir / "link"); },
         [&] { fs::remove(dir / "link"); },
         {"VARQ_HOME=" + (dir / "link").string()}},
        {"a stored key that is a symbolic link",
         {"encrypt", "-r", "evil", "report.txt"},
         1,
         "varq-cli: evil: '[^']*/recipients/evil\\.pem' is a symbolic link, which the key store never follows\n",
         [&] { fs::create_symlink(dir / "pub.pem", store / "recipients/evil.pem"); },
         [&] { fs::remove(store / "recipients/evil.pem"); }},
        // Decrypting a file for "me" to the file of "me" itself would put the content in place of the key.
        {"an output that is an identity's own file",
         {"decrypt", "--force", "-o", "store/identities/me.pem", for_me},
         1,
         "varq-cli: [^\\n]*/store/identities/me\\.pem: is the output as well; -o must name another file\n"},
        {"an output that is the recipient's own file",
         {"encrypt", "--force", "-r", "bob", "-o", "store/recipients/bob.pem", "report.txt"},
         1,
         "varq-cli: [^\\n]*/store/recipients/bob\\.pem: is the output as well; -o must name another file\n"},
        {"an empty store without -k",
         {"decrypt", for_bob},
         1,
         "varq-cli: no identities yet: varq-cli keygen --name NAME or identity add\n",
         [] {},
         [] {},
         {"VARQ_HOME=" + outside}},
    };
    for (const refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const test::snapshot before = test::take_snapshot(dir.string());
        const run_result r = run_cli(c.args, dir, with_env(c.env));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_EQ(test::take_snapshot(dir.string()), before);
        c.undo();
    }
}

}  // namespace
}  // namespace varq::cli_test
