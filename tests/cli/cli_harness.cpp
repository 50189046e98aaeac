#include "cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

extern char** environ;

namespace varq::cli_test {

namespace {

constexpr auto run_limit = std::chrono::seconds(60);

// A pseudo-terminal pair that passes bytes through unchanged (no "\n" to "\r\n"), 80 columns wide.
bool open_terminal(fd_holder& master, fd_holder& slave) {
    master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0) return false;
    const char* name = ptsname(master.fd);
    if (name == nullptr) return false;
    slave.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave.fd < 0) return false;
    termios t{};
    if (tcgetattr(slave.fd, &t) != 0) return false;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave.fd, TCSANOW, &t) != 0) return false;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    return ioctl(slave.fd, TIOCSWINSZ, &ws) == 0;
}

}  // namespace

cli_argv::cli_argv(const std::vector<std::string>& args) : text{VARQ_CLI} {
    text.insert(text.end(), args.begin(), args.end());
    for (auto& a : text) pointers.push_back(a.data());
    pointers.push_back(nullptr);
}

run_result run_cli(const std::vector<std::string>& args, const fs::path& cwd, const run_options& options) {
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    fd_holder out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (options.stdout_on_terminal) {
        out_read.reset();
        out_write.reset();
        if (!open_terminal(out_read, out_write)) {
            ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
            return result;
        }
    }
    if (options.stdout_closed) out_read.reset();  // nobody will ever read: writes fail with EPIPE
    fd_holder in_read, in_write;
    if (options.stdin_data) {
        int in_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        in_read.fd = in_pipe[0];
        in_write.fd = in_pipe[1];
        ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
        // The program may stop reading early; the test must see that as a short write, not die of it.
        std::signal(SIGPIPE, SIG_IGN);
    }
    fd_holder err_read, err_write;
    if (options.stderr_on_terminal) {
        if (!open_terminal(err_read, err_write)) {
            ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
            return result;
        }
    } else {
        if (pipe2(err_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        err_read.fd = err_pipe[0];
        err_write.fd = err_pipe[1];
    }

    cli_argv argv(args);
    const std::string dir = cwd.string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // fork and exec rather than posix_spawn: a pending signal must be raised in the child itself, before
    // exec, or a busy machine may deliver it only after the program has done some of its work.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << VARQ_CLI << ": " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t mask;
        sigemptyset(&mask);
        if (options.pending_signal != 0) sigaddset(&mask, options.pending_signal);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
        const int in =
            options.stdin_data
                ? in_read.fd
                : ::open(options.stdin_file.empty() ? "/dev/null" : options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
        const int out =
            options.stdout_file.empty() ? out_write.fd : ::open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
        if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err_write.fd, STDERR_FILENO) < 0 || ::setsid() < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        if (const rlimit rl{options.open_files.value_or(0), options.open_files.value_or(0)};
            options.open_files && ::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            ::_exit(127);
        if (options.pending_signal != 0) ::kill(::getpid(), options.pending_signal);  // stays pending through exec
        ::execve(VARQ_CLI, argv.data(), envp.data());
        ::_exit(127);
    }
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (options.while_running) options.while_running(pid);

    // Feed standard input and read both output streams to their ends; a terminal's end shows as EIO once
    // the program has gone.
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    pollfd fds[3] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = (out_read.fd >= 0 ? 1 : 0) + 1;
    std::size_t fed = 0;
    bool timed_out = false;
    while (open_streams > 0) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const std::string& data = *options.stdin_data;
            const ssize_t n = fed < data.size() ? ::write(fds[2].fd, data.data() + fed, data.size() - fed) : 0;
            if (n > 0) fed += static_cast<std::size_t>(n);
            if (fed == data.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                in_write.reset();  // the end of the input
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "varq-cli ran for more than a minute and was killed";
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::vector<std::string> list_tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();  // a link by its own name
        if (entry.is_directory()) name += '/';
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return date;
}

}  // namespace varq::cli_test
