/*
 * Starts child processes with chosen descriptors, signals, limits, user and environment. Both
 * entry points build the environment before fork, then the child applies its options in
 * set_up_child and either executes a program or runs a function. The parent gets fork's result at
 * once and has to wait for the child itself. A child whose setup fails shows it through its exit
 * status.
 */
#include "spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace varq::test {
namespace {

// The environment with `extra` entries replacing those of the same name; the strings live in `text`.
std::vector<char*> environment(const std::vector<std::string>& extra, std::vector<std::string>& text) {
    for (char** e = environ; *e != nullptr; ++e) text.emplace_back(*e);
    for (const std::string& entry : extra) {
        // The '=' stays in the name, so replacing "PATH=" leaves "PATHS=" alone. Entries must have
        // the form NAME=value.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(text, [&](const std::string& t) { return t.starts_with(name); });
        text.push_back(entry);
    }
    // Pointers are taken once text has stopped changing, since adding or erasing strings can move
    // their characters.
    std::vector<char*> pointers;
    for (std::string& t : text) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

void set_signals(const child_options& o) {
    if (o.usual_signals || o.pending_signal != 0) {
        sigset_t mask;
        sigemptyset(&mask);
        // The signal must be blocked before set_up_child raises it, or it would be delivered there
        // instead of staying pending.
        if (o.pending_signal != 0) sigaddset(&mask, o.pending_signal);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    if (o.usual_signals)
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &action, nullptr);
    action.sa_handler = SIG_IGN;
    for (int sig : o.ignored_signals) sigaction(sig, &action, nullptr);
}

// In the child, between fork and exec or work: only async-signal-safe calls. Returns 0, or the status
// to end with.
int set_up_child(const child_options& o, char** env) {
    set_signals(o);
    if (o.new_session && ::setsid() < 0) return setup_failed;
    // The first terminal a session leader opens becomes its controlling terminal.
    if (!o.controlling_terminal.empty() && ::open(o.controlling_terminal.c_str(), O_RDWR | O_CLOEXEC) < 0)
        return setup_failed;
    const int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) return setup_failed;
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) return setup_failed;
    for (const auto& [resource, limit] : o.limits)
        if (::setrlimit(resource, &limit) != 0) return setup_failed;
    if (env != nullptr) environ = env;
    // The group changes first, because after setuid the process no longer has the privilege to
    // change it.
    if (o.user && *o.user != ::geteuid() && (::setgid(65534) != 0 || ::setuid(*o.user) != 0)) return user_switch_failed;
    if (o.pending_signal != 0) ::kill(::getpid(), o.pending_signal);  // stays pending through exec
    return 0;
}

}  // namespace

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const child_options& options) {
    // Strings and pointer arrays are prepared before fork: allocating in the child could deadlock
    // on a lock another thread held at that moment.
    std::vector<std::string> arg_text(args), env_text;
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = environment(options.env, env_text);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (const int status = set_up_child(options, envp.data()); status != 0) ::_exit(status);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(setup_failed);
}

pid_t spawn_work(const std::function<int()>& work, const child_options& options) {
    std::vector<std::string> env_text;
    std::vector<char*> envp = environment(options.env, env_text);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (const int status = set_up_child(options, options.env.empty() ? nullptr : envp.data()); status != 0)
        ::_exit(status);
    // Work that throws ends with status 1. The exception must not leave this function, or the
    // child would carry on as a second copy of the caller.
    int status = 1;
    try {
        status = work();
    } catch (...) {}
    ::_exit(status);
}

}  // namespace varq::test
