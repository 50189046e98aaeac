#include "terminal_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace varq::cli_test {

namespace {

// A pseudo-terminal for a session: its master, and its slave held open by the test; false, with the test
// failed, when there is none.
bool open_session_terminal(fd_holder& master, fd_holder& slave, std::string& slave_name) {
    master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0 || ptsname(master.fd) == nullptr) {
        ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
        return false;
    }
    slave_name = ptsname(master.fd);
    slave.fd = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave.fd < 0) {
        ADD_FAILURE() << "cannot open " << slave_name << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

// Reads the program's output, error and terminal (`terminal` is -1 without one) until the first two end,
// typing each reply of `script` once its prompt has shown. Returns how many steps were taken; the program
// is killed when it runs for a minute.
std::size_t converse(pid_t pid, int out, int err, int terminal, const std::vector<exchange>& script,
                     session_result& result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::array<pollfd, 3> fds{{{out, POLLIN, 0}, {err, POLLIN, 0}, {terminal, POLLIN, 0}}};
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
        // Every step whose prompt has shown, since one read may bring several.
        while (step < script.size()) {
            const auto at = result.terminal.find(script[step].prompt, seen);
            if (at == std::string::npos) break;
            seen = at + script[step].prompt.size();
            std::this_thread::sleep_until(script[step].not_before);
            const std::string& reply = script[step++].reply;
            if (::write(terminal, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                ADD_FAILURE() << "cannot type on the terminal";
        }
    }
    return step;
}

}  // namespace

session_result run_session(const std::vector<std::string>& args, const fs::path& cwd, bool on_terminal,
                           const std::vector<exchange>& script, const std::string& stdin_data,
                           std::optional<uid_t> user) {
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
    if (on_terminal && !open_session_terminal(master, slave, slave_name)) return result;

    test::child_options child;
    child.stdin_fd = in_read.fd;
    child.stdout_fd = out_write.fd;
    child.stderr_fd = err_write.fd;
    child.cwd = cwd.string();
    child.new_session = true;
    if (on_terminal) child.controlling_terminal = slave_name;
    child.user = user;
    const pid_t pid = start_cli(args, child);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    out_write.reset();
    err_write.reset();

    const std::size_t step = converse(pid, out_read.fd, err_read.fd, master.fd, script, result);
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

}  // namespace varq::cli_test
