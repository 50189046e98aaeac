// Starts a child process for a test: the built program, or a piece of the test itself, in exactly the state
// the test asks for. Every test that forks goes through here, so that children differ only where asked.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varq::test {

struct child_options {
    // Descriptors that become the child's standard input, output and error; -1 leaves the test's own.
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    std::string cwd;                   // its working directory, when not empty
    bool new_session = false;          // setsid: no controlling terminal, its own process group
    std::string controlling_terminal;  // opened after setsid, so that it becomes the controlling terminal
    // An empty signal mask and the default action for SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE, whatever
    // the test process had.
    bool usual_signals = false;
    std::vector<int> ignored_signals;  // set to SIG_IGN
    int pending_signal = 0;            // blocked and raised just before exec, so that it waits for the program
    std::vector<std::pair<int, rlimit>> limits;  // resource limits, set in this order
    std::optional<uid_t> user;     // switched to (with group 65534) when it is not the effective user already
    std::vector<std::string> env;  // "NAME=value" entries that replace or add to the environment
};

// Exit statuses of a child that could not be set up: 127 for a descriptor, folder, session or limit, 126
// for the user switch.
inline constexpr int setup_failed = 127;
inline constexpr int user_switch_failed = 126;

// Starts `program` with `args` (args[0] included); the process id, or -1 with errno set.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const child_options& options);

// Runs `work` in a forked child, which ends with the status `work` returns (1 when it throws).
pid_t spawn_work(const std::function<int()>& work, const child_options& options = {});

}  // namespace varq::test
