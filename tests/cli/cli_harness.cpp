#include "cli_harness.h"

#include <gtest/gtest.h>

#include <cstdio>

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

pid_t start_cli(const std::vector<std::string>& args, const test::child_options& options) {
    std::vector<std::string> argv{VARQ_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::spawn_program(VARQ_CLI, argv, options);
}

test::child_options usual_child(const fs::path& dir, int in, int out, int err) {
    test::child_options child;
    child.stdin_fd = in;
    child.stdout_fd = out;
    child.stderr_fd = err;
    child.cwd = dir.string();
    child.new_session = true;
    child.usual_signals = true;
    return child;
}

namespace {

// The test's ends and the program's ends of its standard streams.
struct cli_streams {
    fd_holder in_read, in_write, out_read, out_write, err_read, err_write;
};

// A pipe whose two ends go to `read_end` and `write_end`; false, with the test failed, when there is none.
bool open_pipe(fd_holder& read_end, fd_holder& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

// A pseudo-terminal or a pipe, as the options ask.
bool open_stream(bool terminal, fd_holder& read_end, fd_holder& write_end) {
    if (!terminal) return open_pipe(read_end, write_end);
    if (open_terminal(read_end, write_end)) return true;
    ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
    return false;
}

// `path` opened for the program, before the fork; false, with the test failed, when it cannot be.
bool open_for_child(const std::string& path, int flags, fd_holder& fd) {
    fd.fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd.fd >= 0) return true;
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return false;
}

bool open_streams(const run_options& options, cli_streams& s) {
    if (options.one_terminal) {
        if (!open_stream(true, s.err_read, s.err_write)) return false;
        s.out_write.fd = ::fcntl(s.err_write.fd, F_DUPFD_CLOEXEC, 0);
        return open_for_child("/dev/null", O_RDONLY, s.in_read);
    }
    if (options.stdout_file.empty() ? !open_stream(options.stdout_on_terminal, s.out_read, s.out_write)
                                    : !open_for_child(options.stdout_file, O_WRONLY, s.out_write))
        return false;
    if (options.stdout_closed) s.out_read.reset();  // nobody will ever read: writes fail with EPIPE
    if (!options.stdin_data) {
        if (!open_for_child(options.stdin_file.empty() ? "/dev/null" : options.stdin_file, O_RDONLY, s.in_read))
            return false;
    } else {
        if (!open_pipe(s.in_read, s.in_write)) return false;
        ::fcntl(s.in_write.fd, F_SETFL, O_NONBLOCK);
        // The program may stop reading early; the test must see that as a short write, not die of it.
        std::signal(SIGPIPE, SIG_IGN);
    }
    return open_stream(options.stderr_on_terminal, s.err_read, s.err_write);
}

// Feeds standard input and reads both output streams to their ends; a terminal's end shows as EIO once
// the program has gone. False when the program is still running at `deadline`.
bool exchange(cli_streams& s, const std::optional<std::string>& input, run_result& result,
              std::chrono::steady_clock::time_point deadline) {
    pollfd fds[3] = {{s.out_read.fd, POLLIN, 0}, {s.err_read.fd, POLLIN, 0}, {s.in_write.fd, POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = (s.out_read.fd >= 0 ? 1 : 0) + 1;
    std::size_t fed = 0;
    while (open_streams > 0) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = fed < input->size() ? ::write(fds[2].fd, input->data() + fed, input->size() - fed) : 0;
            if (n > 0) fed += static_cast<std::size_t>(n);
            if (fed == input->size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                s.in_write.reset();  // the end of the input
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
    return true;
}

}  // namespace

run_result run_cli(const std::vector<std::string>& args, const fs::path& cwd, const run_options& options) {
    run_result result;
    cli_streams s;
    if (!open_streams(options, s)) return result;
    test::child_options child = usual_child(cwd, s.in_read.fd, s.out_write.fd, s.err_write.fd);
    // A pending signal is raised in the child itself, before exec, or a busy machine might deliver it only
    // after the program has done some of its work.
    child.pending_signal = options.pending_signal;
    if (options.open_files) child.limits.emplace_back(RLIMIT_NOFILE, rlimit{*options.open_files, *options.open_files});
    child.env = options.env;
    child.user = options.user;
    const pid_t pid = start_cli(args, child);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << VARQ_CLI << ": " << std::strerror(errno);
        return result;
    }
    s.out_write.reset();
    s.err_write.reset();
    s.in_read.reset();
    if (options.while_running) options.while_running(pid);

    if (!exchange(s, options.stdin_data, result, std::chrono::steady_clock::now() + run_limit)) {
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

}  // namespace varq::cli_test
