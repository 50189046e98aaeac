#include "cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
#include <sstream>

extern char** environ;

namespace varq::cli_test {

namespace {

constexpr auto run_limit = std::chrono::seconds(60);

// Closes a descriptor when it goes out of scope.
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    explicit fd_holder(int f) : fd(f) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct spawn_setup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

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

run_result run_cli(const std::vector<std::string>& args, const fs::path& cwd, const run_options& options) {
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    fd_holder out_read{out_pipe[0]}, out_write{out_pipe[1]};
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

    spawn_setup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdout_file.empty())
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.stdout_file.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    sigset_t mask;
    sigemptyset(&mask);
    if (options.pending_signal != 0) sigaddset(&mask, options.pending_signal);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{VARQ_CLI};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, VARQ_CLI, &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
        ADD_FAILURE() << "cannot start " << VARQ_CLI << ": " << std::strerror(rc);
        return result;
    }
    if (options.pending_signal != 0) ::kill(pid, options.pending_signal);
    out_write.reset();
    err_write.reset();

    // Read both streams to their ends; a terminal's end shows as EIO once the program has gone.
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    bool timed_out = false;
    while (open_streams > 0) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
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
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> list_tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) name += '/';
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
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
