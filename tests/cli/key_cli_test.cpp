// varq-cli's key commands as a user meets them: fingerprints checked against openssl, keys protected by a
// passphrase from a file or from the terminal, and the failures that must write nothing and read nothing.
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <varq/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varq::cli_test {
namespace {

const std::string fixtures = std::string(VARQ_TEST_DATA) + "/keys/";
const std::string fixture_passphrase = "fixture passphrase";

// What sha256sum prints for the DER public key, grouped as varq shows fingerprints.
std::string openssl_fingerprint(const fs::path& public_key) {
    const std::string hex =
        shell("openssl pkey -pubin -in '" + public_key.string() + "' -outform DER | sha256sum").substr(0, 64);
    std::string grouped;
    for (std::size_t i = 0; i < hex.size(); i += 4) grouped += (i ? " " : "") + hex.substr(i, 4);
    return grouped;
}

class KeyCli : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "varq-key-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path sub(const std::string& name) {
        fs::create_directories(dir / name);
        return dir / name;
    }
    std::string pri() const { return "private_key_" + today() + ".pem"; }
    std::string pub() const { return "public_key_" + today() + ".pem"; }
};

TEST_F(KeyCli, fingerprints_match_openssl_for_every_key_form) {
    // keygen: the two paths alone on standard output, the fingerprint on standard error.
    const run_result made = run_cli({"keygen"}, dir);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, pri() + "\n" + pub() + "\n");
    const std::string fingerprint = openssl_fingerprint(dir / pub());
    EXPECT_EQ(made.err, "Fingerprint: " + fingerprint + "\n");
    EXPECT_EQ(run_cli({"keygen", "-q", "--dir", sub("quiet").string()}, dir).err, "");

    // A pair prints one value twice: that is the pair check.
    run_result r = run_cli({"fingerprint", pri(), pub()}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fingerprint + "  " + pri() + "\n" + fingerprint + "  " + pub() + "\n");

    // One openssl-made key in every form, protected ones included, with one passphrase for the batch.
    test::write_file(dir / "pass.txt", fixture_passphrase + "\n");
    const std::string expected = openssl_fingerprint(fixtures + "public.pem");
    std::vector<std::string> args{"fingerprint", "--passphrase-file", "pass.txt"};
    std::string want;
    for (const char* name : {"pkcs1.pem", "pkcs8.pem", "public.pem", "pkcs8-aes128.pem", "pkcs8-camellia.pem",
                             "pkcs1-aes256.pem", "pkcs1-des3.pem"}) {
        args.push_back(fixtures + name);
        want += expected + "  " + fixtures + name + "\n";
    }
    r = run_cli(args, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want);

    // A file that is no key is named with its reason; the others are still printed.
    test::write_file(dir / "notes.txt", "not a key\n");
    r = run_cli({"fingerprint", "notes.txt", pub()}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, fingerprint + "  " + pub() + "\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("varq-cli: notes\\.txt: [^\\n]+\n"))) << r.err;
}

TEST_F(KeyCli, a_key_protected_from_a_file_works_end_to_end) {
    // A line ending of either kind is not part of the passphrase.
    test::write_file(dir / "pass.txt", "correct horse\r\nsecond line\n");
    test::write_file(dir / "same.txt", "correct horse");
    const run_result made = run_cli({"keygen", "--passphrase-file", "pass.txt"}, dir);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, pri() + "\n" + pub() + "\n");
    EXPECT_TRUE(read_file(dir / pri()).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_EQ(file_mode(dir / pri()), 0600u);
    // Any PKCS #8 reader opens it.
    EXPECT_EQ(shell("cd '" + dir.string() + "' && openssl pkey -in " + pri() + " -passin file:same.txt -pubout"),
              read_file(dir / pub()));

    test::write_file(dir / "a.txt", "attack at dawn\n");
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub(), "a.txt"}, dir).exit_code, 0);
    run_result r = run_cli({"decrypt", "-q", "-k", pri(), "--passphrase-file", "same.txt", "a.txt.varq"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a.txt.varq.clear"), "attack at dawn\n");

    // Change, then remove: the key stays the same key, owner-only.
    const std::string fingerprint = openssl_fingerprint(dir / pub());
    test::write_file(dir / "new.txt", "battery staple\n");
    r = run_cli({"passwd", "--passphrase-file", "same.txt", "--new-passphrase-file", "new.txt", pri()}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(run_cli({"fingerprint", "--passphrase-file", "same.txt", pri()}, dir).exit_code, 1);
    EXPECT_EQ(run_cli({"fingerprint", "--passphrase-file", "new.txt", pri()}, dir).out,
              fingerprint + "  " + pri() + "\n");
    r = run_cli({"passwd", "--remove", "--passphrase-file", "new.txt", pri()}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(dir / pri()).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(file_mode(dir / pri()), 0600u);
    EXPECT_EQ(run_cli({"fingerprint", pri()}, dir).out, fingerprint + "  " + pri() + "\n");
    // And protected again, from the unprotected form.
    r = run_cli({"passwd", "--new-passphrase-file", "new.txt", pri()}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(shell("cd '" + dir.string() + "' && openssl pkey -in " + pri() + " -passin file:new.txt -pubout"),
              read_file(dir / pub()));
}

// Without a terminal nothing is asked and nothing is read from standard input (which holds a passphrase
// here, to tempt it); each failure leaves the folder exactly as it was.
TEST_F(KeyCli, failures_write_nothing_and_never_read_standard_input) {
    const std::string protected_key = read_file(fixtures + "pkcs8-aes128.pem");
    const std::string public_key = read_file(fixtures + "public.pem");
    struct failure {
        std::string name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // regular expression for all of standard error
    };
    const std::string one_line = "[^\\n]+\n";
    const std::vector<failure> cases = {
        {"keygen --protect with no terminal",
         {"keygen", "--protect"},
         1,
         "varq-cli: private_key_[-0-9]+\\.pem: there is no terminal to ask for the new passphrase on; give it with "
         "--passphrase-file FILE; nothing written\n"},
        {"keygen with an empty passphrase",
         {"keygen", "--passphrase-file", "empty.txt"},
         1,
         "varq-cli: private_key_[-0-9]+\\.pem: the passphrase is empty; nothing written\n"},
        {"keygen with a missing passphrase file",
         {"keygen", "--passphrase-file", "nothing.txt"},
         1,
         "varq-cli: private_key_[-0-9]+\\.pem: 'nothing\\.txt' does not exist\n"},
        {"decrypt with no terminal",
         {"decrypt", "-k", "key.pem", "a.txt.varq"},
         1,
         "varq-cli: key\\.pem: is protected by a passphrase, and a passphrase is needed: " + one_line},
        {"decrypt with a wrong passphrase",
         {"decrypt", "-k", "key.pem", "--passphrase-file", "wrong.txt", "a.txt.varq"},
         1,
         "varq-cli: key\\.pem: wrong passphrase\n"},
        {"decrypt with an empty passphrase",
         {"decrypt", "-k", "key.pem", "--passphrase-file", "empty.txt", "a.txt.varq"},
         1,
         "varq-cli: key\\.pem: wrong passphrase\n"},
        {"fingerprint with no terminal",
         {"fingerprint", "key.pem"},
         1,
         "varq-cli: key\\.pem: is protected by a passphrase, and a passphrase is needed: " + one_line},
        {"passwd with a wrong passphrase",
         {"passwd", "--passphrase-file", "wrong.txt", "--new-passphrase-file", "new.txt", "key.pem"},
         1,
         "varq-cli: key\\.pem: wrong passphrase\n"},
        {"passwd with no terminal for the new passphrase",
         {"passwd", "--passphrase-file", "pass.txt", "key.pem"},
         1,
         "varq-cli: key\\.pem: there is no terminal to ask for the new passphrase on; give it with "
         "--new-passphrase-file FILE; nothing written\n"},
        {"passwd to an empty passphrase",
         {"passwd", "--passphrase-file", "pass.txt", "--new-passphrase-file", "empty.txt", "key.pem"},
         1,
         "varq-cli: key\\.pem: the passphrase is empty; nothing written\n"},
        {"passwd on a public key",
         {"passwd", "--new-passphrase-file", "new.txt", "public.pem"},
         1,
         "varq-cli: public\\.pem: holds a public key; " + one_line},
        {"passwd --remove with a new passphrase",
         {"passwd", "--remove", "--new-passphrase-file", "new.txt", "key.pem"},
         2,
         "varq-cli: " + one_line + one_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = sub(std::to_string(&c - cases.data()));
        test::write_file(here / "key.pem", protected_key);
        test::write_file(here / "public.pem", public_key);
        test::write_file(here / "pass.txt", fixture_passphrase + "\n");
        test::write_file(here / "wrong.txt", "Fixture passphrase\n");
        test::write_file(here / "new.txt", "new\n");
        test::write_file(here / "empty.txt", "\n");
        test::write_file(here / "a.txt", "hello\n");
        ASSERT_EQ(run_cli({"encrypt", "-q", "-k", "public.pem", "a.txt"}, here).exit_code, 0);
        const std::vector<std::string> before = list_tree(here);

        const session_result r = run_session(c.args, here, false, {}, fixture_passphrase + "\n");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_EQ(r.stdin_left, fixture_passphrase + "\n");
        EXPECT_EQ(list_tree(here), before);
        EXPECT_EQ(read_file(here / "key.pem"), protected_key);
    }
}

// The passphrase typed on the controlling terminal, with echo off: asked twice for a new key, once for a
// whole batch when decrypting.
TEST_F(KeyCli, the_terminal_prompt_asks_with_echo_off) {
    const std::string secret = "typed on the terminal";
    session_result r = run_session(
        {"keygen", "--protect"}, dir, true,
        {{"New passphrase for " + pri() + ": ", secret + "\n"}, {"Repeat the new passphrase: ", secret + "\n"}});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.terminal;
    EXPECT_EQ(r.out, pri() + "\n" + pub() + "\n");
    EXPECT_EQ(r.terminal.find(secret), std::string::npos) << "echoed:\n" << r.terminal;
    EXPECT_EQ(file_mode(dir / pri()), 0600u);
    test::write_file(dir / "pass.txt", secret + "\n");
    EXPECT_EQ(shell("cd '" + dir.string() + "' && openssl pkey -in " + pri() + " -passin file:pass.txt -pubout"),
              read_file(dir / pub()));

    test::write_file(dir / "a.txt", "one\n");
    test::write_file(dir / "b.txt", "two\n");
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub(), "a.txt", "b.txt"}, dir).exit_code, 0);
    r = run_session({"decrypt", "-q", "-k", pri(), "a.txt.varq", "b.txt.varq"}, dir, true,
                    {{"Passphrase for " + pri() + ": ", secret + "\n"}}, "not the passphrase\n");
    EXPECT_EQ(r.exit_code, 0) << r.err << r.terminal;
    EXPECT_EQ(read_file(dir / "a.txt.varq.clear"), "one\n");
    EXPECT_EQ(read_file(dir / "b.txt.varq.clear"), "two\n");
    EXPECT_EQ(r.terminal, "Passphrase for " + pri() + ": \r\n");  // once, and nothing echoed
    EXPECT_EQ(r.stdin_left, "not the passphrase\n");

    // Two answers that differ are asked again, and a wrong passphrase too, up to three tries each; then
    // nothing is written.
    const fs::path other = sub("other");
    const std::string again = "The two passphrases differ; try again.";
    r = run_session({"keygen", "--protect"}, other, true,
                    {{"New passphrase for ", "first\n"},
                     {"Repeat the new passphrase: ", "second\n"},
                     {again, ""},
                     {"New passphrase for ", "third\n"},
                     {"Repeat the new passphrase: ", "fourth\n"},
                     {"New passphrase for ", "fifth\n"},
                     {"Repeat the new passphrase: ", "sixth\n"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() + ": the two passphrases differ; nothing written\n");
    EXPECT_TRUE(fs::is_empty(other));
    const std::string key_before = read_file(dir / pri());
    const std::string wrong = "Wrong passphrase; try again.";
    const std::string asked = "Passphrase for " + pri() + ": ";
    r = run_session({"passwd", pri()}, dir, true,
                    {{asked, "not it\n"}, {wrong, ""}, {asked, "nor this\n"}, {asked, "nor that\n"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() + ": wrong passphrase\n");
    EXPECT_EQ(read_file(dir / pri()), key_before);

    // The third try opens it, and a confirmation that differed once is asked again.
    r = run_session({"passwd", pri()}, dir, true,
                    {{asked, "not it\n"},
                     {asked, "nor this\n"},
                     {asked, secret + "\n"},
                     {"New passphrase for ", "changed\n"},
                     {"Repeat the new passphrase: ", "chnaged\n"},
                     {again, ""},
                     {"New passphrase for ", "changed\n"},
                     {"Repeat the new passphrase: ", "changed\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.terminal;
    EXPECT_EQ(r.err, "Passphrase set: " + pri() + "\n");
    test::write_file(dir / "changed.txt", "changed\n");
    EXPECT_EQ(run_cli({"fingerprint", "--passphrase-file", "changed.txt", pri()}, dir).exit_code, 0);

    // A passphrase file is never asked again.
    test::write_file(dir / "wrong.txt", "not it\n");
    r = run_session({"decrypt", "-k", pri(), "--passphrase-file", "wrong.txt", "a.txt.varq"}, dir, true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() + ": wrong passphrase\n");
    EXPECT_EQ(r.terminal, "");
}

// A key reached through a link into another folder: passwd rewrites the file the link names, in its own
// folder, leaves the link as it was, and says which file it rewrote.
TEST_F(KeyCli, passwd_through_a_link_rewrites_the_file_it_names) {
    const fs::path secure = sub("secure");
    const fs::path work = sub("work");
    test::write_file(secure / "private_key.pem", read_file(fixtures + "pkcs1.pem"));
    fs::create_symlink("../secure/private_key.pem", work / "key.pem");
    test::write_file(dir / "np.txt", "new one\n");

    const run_result r = run_cli({"passwd", "--new-passphrase-file", "np.txt", "work/key.pem"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Passphrase set: " + fs::canonical(secure / "private_key.pem").string() +
                         " (linked from work/key.pem)\n");
    EXPECT_TRUE(fs::is_symlink(work / "key.pem"));
    EXPECT_EQ(fs::read_symlink(work / "key.pem"), "../secure/private_key.pem");
    EXPECT_TRUE(read_file(secure / "private_key.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_EQ(file_mode(secure / "private_key.pem"), 0600u);
    for (const fs::path& folder : {secure, work})
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << folder;
    EXPECT_EQ(run_cli({"fingerprint", "--passphrase-file", "np.txt", "work/key.pem"}, dir).out,
              openssl_fingerprint(fixtures + "public.pem") + "  work/key.pem\n");
}

// A file name holding an escape sequence and a line break cannot forge a line or reach the terminal raw.
TEST_F(KeyCli, key_commands_print_names_escaped) {
    const std::string name = "k\033[2J\nffff  forged.pem";
    test::write_file(dir / name, read_file(fixtures + "pkcs1.pem"));
    test::write_file(dir / "np.txt", "new one\n");
    const auto only_whole_lines = [](const std::string& text) {
        std::size_t lines = 0;
        for (char c : text) {
            if (c == '\n')
                ++lines;
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return false;
        }
        return lines == 1 && text.ends_with('\n');
    };
    const std::string shown = "'k'$'\\033''[2J'$'\\n''ffff  forged.pem'";
    run_result r = run_cli({"fingerprint", name}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(only_whole_lines(r.out)) << r.out;
    EXPECT_EQ(r.out, openssl_fingerprint(fixtures + "public.pem") + "  " + shown + "\n");
    r = run_cli({"passwd", "--new-passphrase-file", "np.txt", name}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(only_whole_lines(r.err)) << r.err;
    EXPECT_EQ(r.err, "Passphrase set: " + shown + "\n");
}

// keygen --protect with the passphrase typed after local midnight: the pair is named by the date it was
// written under, and that is what is printed and fingerprinted.
TEST_F(KeyCli, keygen_prints_the_names_it_wrote_across_midnight) {
    // A time zone whose midnight is five seconds away (POSIX offsets run west of UTC, to the second). The
    // prompt names no date, since a slow start may already show the next one.
    const std::time_t now = std::time(nullptr);
    const long until_midnight = 5;
    const long offset = ((now % 86400) - (86400 - until_midnight) + 86400) % 86400;
    char tz[32];
    std::snprintf(tz, sizeof tz, "VQT+%02ld:%02ld:%02ld", offset / 3600, offset / 60 % 60, offset % 60);
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    const std::string before = today();
    const auto after_midnight =
        std::chrono::system_clock::from_time_t(now + until_midnight) + std::chrono::milliseconds(500);
    const session_result r = run_session(
        {"keygen", "--protect"}, dir, true,
        {{"New passphrase for private_key_", "late\n", after_midnight}, {"Repeat the new passphrase: ", "late\n"}});
    const std::string after = today();
    old_tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    ASSERT_NE(before, after) << "midnight did not fall between the prompt and the answer";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string pri_name = "private_key_" + after + ".pem", pub_name = "public_key_" + after + ".pem";
    EXPECT_EQ(r.out, pri_name + "\n" + pub_name + "\n");
    EXPECT_EQ(r.err, "Fingerprint: " + openssl_fingerprint(dir / pub_name) + "\n");
    EXPECT_EQ(list_tree(dir), (std::vector<std::string>{pri_name, pub_name}));
}

// A passphrase can come through a pipe: a FIFO, or /dev/stdin when standard input is not the data. Only the
// first line is taken; an over-long one, and what is neither a file nor a pipe, are refused.
TEST_F(KeyCli, a_passphrase_file_may_be_a_pipe) {
    test::write_file(dir / "key.pem", read_file(fixtures + "pkcs8-aes128.pem"));
    test::write_file(dir / "public.pem", read_file(fixtures + "public.pem"));
    test::write_file(dir / "a.txt", "by pipe\n");
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", "public.pem", "a.txt"}, dir).exit_code, 0);

    // A FIFO whose writer comes along only once the program opens it.
    ASSERT_EQ(::mkfifo((dir / "pass.fifo").c_str(), 0600), 0);
    std::thread writer([path = dir / "pass.fifo"] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int fd = -1;
        while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fd < 0) return;
        const std::string text = fixture_passphrase + "\nsecond line\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    });
    session_result r =
        run_session({"decrypt", "-q", "-k", "key.pem", "--passphrase-file", "pass.fifo", "a.txt.varq"}, dir, false);
    writer.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a.txt.varq.clear"), "by pipe\n");
    fs::remove(dir / "a.txt.varq.clear");

    // /dev/stdin: read up to its first line ending, and not a byte beyond.
    r = run_session({"decrypt", "-q", "-k", "key.pem", "--passphrase-file", "/dev/stdin", "a.txt.varq"}, dir, false, {},
                    fixture_passphrase + "\nfor someone else\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.stdin_left, "for someone else\n");
    EXPECT_EQ(read_file(dir / "a.txt.varq.clear"), "by pipe\n");
    fs::remove(dir / "a.txt.varq.clear");

    struct refusal {
        std::string name;
        std::vector<std::string> args;
        std::string stdin_data;
        std::string err;
    };
    const std::string too_long = std::string(max_passphrase_size + 1, 'x') + "\n";
    const std::vector<refusal> cases = {
        {"/dev/stdin when standard input is the data",
         {"decrypt", "-k", "key.pem", "--passphrase-file", "/dev/stdin", "-"},
         read_file(dir / "a.txt.varq"),
         "varq-cli: key.pem: '/dev/stdin' is standard input, which carries the data ('-'); give the passphrase in "
         "another file\n"},
        {"an over-long line in a pipe",
         {"decrypt", "-k", "key.pem", "--passphrase-file", "/dev/stdin", "a.txt.varq"},
         too_long,
         "varq-cli: key.pem: the passphrase in '/dev/stdin' is longer than 1024 bytes\n"},
        {"a folder",
         {"decrypt", "-k", "key.pem", "--passphrase-file", ".", "a.txt.varq"},
         "",
         "varq-cli: key.pem: '.' is a directory, not a regular file or a pipe\n"},
        {"a device",
         {"decrypt", "-k", "key.pem", "--passphrase-file", "/dev/zero", "a.txt.varq"},
         "",
         "varq-cli: key.pem: '/dev/zero' is a device, not a regular file or a pipe\n"},
    };
    const std::vector<std::string> files = list_tree(dir);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        r = run_session(c.args, dir, false, {}, c.stdin_data);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_tree(dir), files);
    }
}

// The running program cannot be dumped: no core file, and no access by other processes of its user; and its
// secure heap is locked in memory. The program runs as an unprivileged user when the test is root, for then
// the owner of its /proc files shows it.
TEST_F(KeyCli, the_running_program_cannot_be_dumped) {
    test::write_file(dir / "public.pem", read_file(fixtures + "public.pem"));
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    fd_holder in_read{in_pipe[0]}, in_write{in_pipe[1]}, out_read{out_pipe[0]}, out_write{out_pipe[1]};
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);

    // A copy of the program in the test's folder, which the unprivileged user can reach wherever the
    // checkout lies (a home folder that only its owner can enter, say).
    const fs::path program = dir / "varq-cli";
    fs::copy_file(VARQ_CLI, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    test::child_options child;
    child.stdin_fd = in_read.fd;
    child.stdout_fd = out_write.fd;
    child.stderr_fd = out_write.fd;
    child.cwd = dir.string();
    // Cores allowed as far as the hard limit goes, so that a limit of 0 afterwards is the program's.
    child.limits.emplace_back(RLIMIT_CORE, rlimit{core.rlim_max, core.rlim_max});
    child.user = user;
    const pid_t pid = test::spawn_program(program.string(), {VARQ_CLI, "encrypt", "-k", "public.pem", "-"}, child);
    ASSERT_GE(pid, 0);
    in_read.reset();
    out_write.reset();
    // The program waits on its stalled standard input; look at it meanwhile.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string limit_line, locked_line;
    const std::regex no_core("size\\s+0\\s+0\\s"), heap_locked("VmLck:\\s+[0-9]{4,} kB");
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::string limits = read_file(proc + "/limits");
        const auto at = limits.find("Max core file size");
        limit_line = at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
        const bool hidden = ::stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0;
        const std::string status = read_file(proc + "/status");
        const auto locked = status.find("VmLck:");
        locked_line = locked == std::string::npos ? "" : status.substr(locked, status.find('\n', locked) - locked);
        if ((hidden && std::regex_search(limit_line, no_core) && std::regex_search(locked_line, heap_locked)) ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    in_write.reset();  // the end of the input: the program finishes
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), test::user_switch_failed) << "cannot run as an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::regex_search(limit_line, no_core)) << limit_line;
    EXPECT_EQ(st.st_uid, 0u) << "its /proc files belong to its user: it can be dumped";
    // The secure heap that holds its keys and passphrases is locked in memory.
    EXPECT_TRUE(std::regex_search(locked_line, heap_locked)) << locked_line;
}

// A descriptor writing to the FIFO at `path`, once a program has it open for reading (-1 after 30 seconds):
// the program then waits at it for what the test writes.
int open_fifo_writer(const fs::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fd;
}

// passwd waits for the new passphrase (here at a FIFO) after it has loaded the key. Whatever is put in the
// key's place meanwhile, a link to a file root may write or another file, is left as it is, and so is the
// key that was loaded: the command fails, having written nothing.
TEST_F(KeyCli, passwd_never_rewrites_what_was_put_in_the_key_s_place) {
    const std::string key = read_file(fixtures + "pkcs1.pem");
    struct swap_case {
        std::string name;
        std::function<void(const fs::path&)> swap;
        std::vector<std::string> tree;
    };
    const std::vector<swap_case> cases = {
        {"a link to another file",
         [](const fs::path& d) { fs::create_symlink("victim", d / "key.pem"); },
         {"key.pem", "loaded.pem", "np.fifo", "victim"}},
        {"another file",
         [](const fs::path& d) { write_file(d / "key.pem", "someone else's\n"); },
         {"key.pem", "loaded.pem", "np.fifo", "victim"}},
        {"nothing", [](const fs::path&) {}, {"loaded.pem", "np.fifo", "victim"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = sub(c.name);
        write_file(d / "key.pem", key);
        fs::permissions(d / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        write_file(d / "victim", "a file only root may write\n");
        ASSERT_EQ(::mkfifo((d / "np.fifo").c_str(), 0600), 0);
        fd_holder writer;
        run_options options;
        options.while_running = [&](pid_t) {
            writer.fd = open_fifo_writer(d / "np.fifo");
            fs::rename(d / "key.pem", d / "loaded.pem");
            c.swap(d);
            const std::string answer = "new one\n";
            EXPECT_EQ(::write(writer.fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        };
        const run_result r = run_cli({"passwd", "--new-passphrase-file", "np.fifo", "key.pem"}, d, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "varq-cli: key.pem: changed while its protection was being rewritten; nothing was written\n");
        EXPECT_EQ(read_file(d / "victim"), "a file only root may write\n");
        EXPECT_EQ(file_mode(d / "victim"), 0644u);
        EXPECT_EQ(read_file(d / "loaded.pem"), key);
        EXPECT_EQ(list_tree(d), c.tree);
    }
}

// A key with a second name (a hard link): the rewrite gives the key's name a new file, and the other name
// keeps the old form, which passwd says. --remove on a key without a passphrase says so and leaves the file
// as it is, not even rewritten.
TEST_F(KeyCli, passwd_names_what_it_cannot_change) {
    const std::string key = read_file(fixtures + "pkcs1.pem");
    write_file(dir / "key.pem", key);
    write_file(dir / "np.txt", "new one\n");
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "key.pem").c_str(), long_ago, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &before), 0);
    run_result r = run_cli({"passwd", "--remove", "key.pem"}, dir);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "key.pem is not protected by a passphrase; left as it is\n");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(read_file(dir / "key.pem"), key);

    fs::create_hard_link(dir / "key.pem", dir / "backup.pem");
    r = run_cli({"passwd", "--new-passphrase-file", "np.txt", "key.pem"}, dir);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err,
              "Passphrase set: key.pem\n"
              "varq-cli: key.pem: has another name (a hard link), which still holds the key in its old form\n");
    EXPECT_TRUE(read_file(dir / "key.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_EQ(read_file(dir / "backup.pem"), key);
}

// keygen stopped by a signal, while it waits at its passphrase FIFO or once the pair is made but not yet
// written: it leaves no file, not even a hidden one, and ends by the signal.
TEST_F(KeyCli, keygen_stopped_by_a_signal_leaves_nothing) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool at_fifo : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (at_fifo ? ", at the passphrase FIFO" : ", pending"));
            const fs::path d = sub(std::to_string(sig) + (at_fifo ? "fifo" : "pending"));
            fd_holder writer;
            run_options options;
            std::vector<std::string> args{"keygen", "--dir", "k"};
            if (at_fifo) {
                ASSERT_EQ(::mkfifo((d / "pass.fifo").c_str(), 0600), 0);
                args = {"keygen", "--passphrase-file", "pass.fifo"};
                options.while_running = [&](pid_t pid) {
                    writer.fd = open_fifo_writer(d / "pass.fifo");
                    ::kill(pid, sig);
                };
            } else {
                options.pending_signal = sig;  // it arrives as soon as keygen takes signals
            }
            const run_result r = run_cli(args, d, options);
            EXPECT_EQ(r.term_signal, sig);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "varq-cli: " + (at_fifo ? pri() : std::string("k")) + ": interrupted; nothing written\n");
            EXPECT_EQ(list_tree(d), (std::vector<std::string>{at_fifo ? "pass.fifo" : "k/"}));
        }
    }
}

// A file-size limit (ulimit -f) is a write failure like any other: a message, status 1, nothing left.
TEST_F(KeyCli, a_file_size_limit_fails_with_a_message) {
    write_file(dir / "public.pem", read_file(fixtures + "public.pem"));
    write_file(dir / "big", pattern_bytes(5000));
    const std::vector<std::string> before = list_tree(dir);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit small{1024, saved.rlim_max};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"keygen"}, std::vector<std::string>{"encrypt", "-k", "public.pem", "big"}}) {
        SCOPED_TRACE(args.front());
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const run_result r = run_cli(args, dir);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("File too large\n"), std::string::npos) << r.err;
        EXPECT_EQ(list_tree(dir), before);
    }
}

#ifdef VARQ_TEST_SWITCHES
// keygen --force, stopped just before the new private key replaces the old one: there, a signal lets it
// finish the pair (never a private key without its public key) and then end by the signal; a private key
// that cannot be replaced fails the run with both old files as they were.
TEST_F(KeyCli, keygen_force_replaces_both_files_or_neither) {
    const std::string pri_name = "k/" + pri(), pub_name = "k/" + pub();
    struct replace_case {
        std::string name;
        std::function<void(const fs::path&, pid_t)> at_stop;
    };
    const std::vector<replace_case> cases = {
        {"a signal", [](const fs::path&, pid_t pid) { ::kill(pid, SIGTERM); }},
        {"a private key that cannot be replaced",
         [&](const fs::path& d, pid_t) {
             fs::rename(d / pri_name, d / "saved.pem");
             fs::create_directory(d / pri_name);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = sub(c.name);
        ASSERT_EQ(run_cli({"keygen", "-q", "--dir", "k"}, d).exit_code, 0);
        const std::string old_pri = read_file(d / pri_name), old_pub = read_file(d / pub_name);
        run_options options;
        options.env = {"VARQ_TEST_STOP_BEFORE_RENAME=1"};
        options.while_running = [&](pid_t pid) {
            // Each output stops before its rename (on the fallback, the public key's too); the end of the
            // program is left for run_cli to collect.
            for (int stops = 0;; ++stops) {
                siginfo_t info{};
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT) < 0 &&
                       errno == EINTR) {}
                if (info.si_code != CLD_STOPPED) {
                    EXPECT_GT(stops, 0) << "it never stopped before renaming";
                    return;
                }
                int status = 0;
                ::waitpid(pid, &status, WUNTRACED);
                if (stops == 0) c.at_stop(d, pid);
                ::kill(pid, SIGCONT);
            }
        };
        const run_result r = run_cli({"keygen", "--force", "-q", "--dir", "k"}, d, options);
        if (c.name == "a signal") {
            EXPECT_EQ(r.term_signal, SIGTERM);
            EXPECT_EQ(list_tree(d), (std::vector<std::string>{"k/", pri_name, pub_name}));
            EXPECT_NE(read_file(d / pri_name), old_pri);
            const run_result both = run_cli({"fingerprint", pri_name, pub_name}, d);
            EXPECT_EQ(both.exit_code, 0) << both.err;
            EXPECT_EQ(both.out.substr(0, 79), both.out.substr(both.out.find('\n') + 1, 79));
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(r.err.starts_with("varq-cli: k: cannot write '" + pri_name + "'")) << r.err;
            EXPECT_EQ(list_tree(d), (std::vector<std::string>{"k/", pri_name + "/", pub_name, "saved.pem"}));
            EXPECT_EQ(read_file(d / pub_name), old_pub);
            EXPECT_EQ(read_file(d / "saved.pem"), old_pri);
        }
    }
}
#endif

// A private key that others may read, or whose protection is weak (openssl's 2048 PBKDF2 iterations here),
// is used with a warning, given once, that names the command mending it; once mended, nothing is said.
TEST_F(KeyCli, a_weak_or_readable_private_key_is_warned_about_once) {
    const test::full_key_protection full;  // the programs' own protection, which the warning compares with
    write_file(dir / "key.pem", read_file(fixtures + "pkcs8-aes128.pem"));
    fs::permissions(dir / "key.pem",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    write_file(dir / "public.pem", read_file(fixtures + "public.pem"));
    write_file(dir / "pass.txt", fixture_passphrase + "\n");
    for (const char* name : {"a.txt", "b.txt"}) write_file(dir / name, "hello\n");
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", "public.pem", "a.txt", "b.txt"}, dir).exit_code, 0);
    const std::vector<std::string> decrypt{"decrypt",           "-q",       "--force",    "-k",        "key.pem",
                                           "--passphrase-file", "pass.txt", "a.txt.varq", "b.txt.varq"};
    run_result r = run_cli(decrypt, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "varq-cli: key.pem: warning: other users may read this private key; make it yours alone with: "
              "chmod 600 key.pem\n"
              "varq-cli: key.pem: warning: its passphrase protection is weak (PBES2 with PBKDF2-hmacWithSHA256 and "
              "AES-128-CBC (2048 iterations), fewer than 100000 iterations); protect it anew with: varq-cli passwd "
              "key.pem\n");
    r = run_cli({"passwd", "-q", "--passphrase-file", "pass.txt", "--new-passphrase-file", "pass.txt", "key.pem"}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run_cli(decrypt, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace varq::cli_test
