// Runs the built varq-cli as a user would, and looks at what it left behind.
#pragma once

#include "spawn.h"
#include "test_util.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varq::cli_test {

namespace fs = std::filesystem;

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

// Starts varq-cli with `args` in the state `options` asks for; its process id, or -1 with errno set.
pid_t start_cli(const std::vector<std::string>& args, const test::child_options& options);

// How run_cli starts varq-cli: in `dir`, in a session of its own (no controlling terminal), with these
// standard streams, no signal blocked and the interrupting ones with their usual effect, whatever the test
// program set.
test::child_options usual_child(const fs::path& dir, int in, int out, int err);

struct run_result {
    int exit_code = -1;   // when it exited
    int term_signal = 0;  // when a signal ended it
    std::string out;      // standard output
    std::string err;      // standard error, or what the terminal received when it was one
};

struct run_options {
    bool stderr_on_terminal = false;  // standard error is a pseudo-terminal (80 columns) instead of a pipe
    bool stdout_on_terminal = false;  // standard output is a pseudo-terminal; `out` is what it received
    // Standard output and error are one pseudo-terminal, as in a user's window; `err` is all it received.
    bool one_terminal = false;
    bool stdout_closed = false;  // standard output is a pipe whose reading end is already closed
    int pending_signal = 0;      // sent at once, while blocked, so that it is waiting when the program starts
    std::string stdout_file;     // standard output goes to this file (e.g. /dev/full) instead of a pipe
    std::string stdin_file;      // standard input comes from this file instead of /dev/null
    std::optional<std::string> stdin_data;  // standard input is a pipe that carries these bytes, then ends
    std::vector<std::string> env;           // "NAME=value" entries added to the environment
    std::optional<rlim_t> open_files;       // the limit on open descriptors (ulimit -n) it starts with
    std::optional<uid_t> user;              // the user it runs as (see test::child_options::user)
    // Called with the program's process id once it has started, before its output is read: a test acts on
    // the running program here (feeds a FIFO it waits at, signals it, changes its folder meanwhile).
    std::function<void(pid_t)> while_running;
};

// Runs varq-cli with `args` in `cwd`: standard input /dev/null, no controlling terminal (so nothing could
// ever prompt), default signal handling. Fails the test and kills the program if it runs for a minute.
run_result run_cli(const std::vector<std::string>& args, const fs::path& cwd, const run_options& options = {});

using test::file_mode;
using test::pattern_bytes;
using test::read_file;
using test::write_file;

// Every entry under `dir`, as paths relative to it; directories end in "/". Hidden files included.
std::vector<std::string> list_tree(const fs::path& dir);

// Today's local date as in key file names.
std::string today();

// The output of a shell command (openssl, sha256sum), which must succeed.
std::string shell(const std::string& command);

}  // namespace varq::cli_test
