#include "interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace varq::cli {

namespace {

// The process-wide state of an interrupt: which signal asked us to stop, and the pipe that wakes a wait on
// a stalled input or output. Set by the handler below, on whichever thread the signal arrives.
std::atomic<int> caught_signal{0};
std::atomic<int> interrupt_write_fd{-1};
std::atomic<int> interrupt_read_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void remember_signal(int sig) {
    const int saved = errno;
    caught_signal.store(sig);
    const unsigned char byte = 1;
    if (const int fd = interrupt_write_fd.load(); fd >= 0) {
        const ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe already says "stop"
        (void)ignored;
    }
    errno = saved;
}

constexpr std::array interrupting_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

struct interrupt_guard::saved {
    std::array<struct sigaction, interrupting_signals.size()> actions{};
    std::array<bool, interrupting_signals.size()> installed{};
};

interrupt_guard::interrupt_guard() : previous_(std::make_unique<saved>()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_fd = fds[0];
        interrupt_read_fd.store(fds[0]);
        interrupt_write_fd.store(fds[1]);
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    for (std::size_t i = 0; i < interrupting_signals.size(); ++i) {
        const int sig = interrupting_signals[i];
        if (sigaction(sig, nullptr, &previous_->actions[i]) != 0 || previous_->actions[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remember_signal;  // no SA_RESTART: a blocked write returns with EINTR
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, nullptr) != 0) continue;
        previous_->installed[i] = true;
        sigaddset(&unblock, sig);
    }
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

interrupt_guard::~interrupt_guard() {
    for (std::size_t i = 0; i < interrupting_signals.size(); ++i)
        if (previous_->installed[i]) sigaction(interrupting_signals[i], &previous_->actions[i], nullptr);
    if (const int fd = interrupt_write_fd.exchange(-1); fd >= 0) ::close(fd);
    interrupt_read_fd.store(-1);
    if (read_fd >= 0) ::close(read_fd);
}

int interrupt_fd() { return interrupt_read_fd.load(); }

bool not_interrupted() { return caught_signal.load() == 0; }

void die_by(int sig) {
    std::cout.flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // only if the signal is blocked once more, which nothing here does
}

void die_if_interrupted() {
    if (const int sig = caught_signal.load(); sig != 0) die_by(sig);
}

}  // namespace varq::cli
