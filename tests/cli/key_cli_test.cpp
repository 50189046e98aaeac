// varq-cli's key commands as a user meets them: fingerprints checked against openssl, keys protected by a
// passphrase from a file or from the terminal, and the failures that must write nothing and read nothing.
#include "cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace varq::cli_test {
namespace {

const std::string fixtures = std::string(VARQ_TEST_DATA) + "/keys/";
const std::string fixture_passphrase = "fixture passphrase";

// One step of a conversation on the terminal: wait until the terminal shows `prompt`, then type `reply`.
struct exchange {
    std::string prompt, reply;
};

struct session_result {
    int exit_code = -1;
    std::string out, err;
    std::string terminal;    // everything the program wrote to its terminal
    std::string stdin_left;  // what standard input still held afterwards
};

// Runs varq-cli in `cwd` in a new session. With `on_terminal`, a pseudo-terminal becomes its controlling
// terminal (so /dev/tty is the pty) and `script` is typed into it; otherwise it has no terminal at all.
// Standard input is a pipe holding `stdin_data`, so that a test can tell whether the program read it.
session_result run_session(const std::vector<std::string>& args, const fs::path& cwd, bool on_terminal,
                           const std::vector<exchange>& script = {}, const std::string& stdin_data = "") {
    session_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    fd_holder in_read{in_pipe[0]}, in_write{in_pipe[1]}, out_read{out_pipe[0]}, out_write{out_pipe[1]},
        err_read{err_pipe[0]}, err_write{err_pipe[1]};
    if (::write(in_write.fd, stdin_data.data(), stdin_data.size()) != static_cast<ssize_t>(stdin_data.size()))
        ADD_FAILURE() << "cannot fill standard input";
    in_write.reset();

    // The test holds the terminal's other end open too, so that the master never reads as closed while the
    // program has no descriptor of its own on it.
    fd_holder master, slave;
    std::string slave_name;
    if (on_terminal) {
        master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0 || ptsname(master.fd) == nullptr) {
            ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
            return result;
        }
        slave_name = ptsname(master.fd);
        slave.fd = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave.fd < 0) {
            ADD_FAILURE() << "cannot open " << slave_name << ": " << std::strerror(errno);
            return result;
        }
    }

    cli_argv argv(args);
    const std::string dir = cwd.string();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        if (::setsid() < 0) ::_exit(127);
        if (on_terminal) {
            // The first terminal a session leader opens becomes its controlling terminal.
            const int tty = ::open(slave_name.c_str(), O_RDWR | O_CLOEXEC);
            if (tty < 0) ::_exit(127);
        }
        if (::dup2(in_read.fd, STDIN_FILENO) < 0 || ::dup2(out_write.fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_write.fd, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execve(VARQ_CLI, argv.data(), environ);
        ::_exit(127);
    }
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::array<pollfd, 3> fds{{{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {master.fd, POLLIN, 0}}};
    std::array<std::string*, 3> sinks{&result.out, &result.err, &result.terminal};
    std::size_t step = 0, seen = 0;  // the next exchange, and how much of the terminal it has looked at
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "varq-cli did not finish; the terminal showed:\n" << result.terminal;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;  // a pty's master reports EIO once the program has closed it
        }
        if (step < script.size()) {
            const auto at = result.terminal.find(script[step].prompt, seen);
            if (at != std::string::npos) {
                seen = at + script[step].prompt.size();
                const std::string& reply = script[step++].reply;
                if (::write(master.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    ADD_FAILURE() << "cannot type on the terminal";
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    EXPECT_EQ(step, script.size()) << "prompts not shown; the terminal showed:\n" << result.terminal;

    ::fcntl(in_read.fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(in_read.fd, buf, sizeof buf)) > 0;)
        result.stdin_left.append(buf, static_cast<std::size_t>(n));
    return result;
}

// The output of a shell command (openssl), which must succeed.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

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
    EXPECT_EQ(run_cli({"fingerprint"}, dir).exit_code, 2);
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

    // Two answers that differ, or a wrong passphrase: nothing written.
    const fs::path other = sub("other");
    r = run_session({"keygen", "--protect"}, other, true,
                    {{"New passphrase for ", "first\n"}, {"Repeat the new passphrase: ", "second\n"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() + ": the two passphrases differ; nothing written\n");
    EXPECT_TRUE(fs::is_empty(other));
    const std::string key_before = read_file(dir / pri());
    r = run_session({"passwd", pri()}, dir, true, {{"Passphrase for " + pri() + ": ", "not it\n"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() + ": wrong passphrase\n");
    EXPECT_EQ(read_file(dir / pri()), key_before);
}

}  // namespace
}  // namespace varq::cli_test
