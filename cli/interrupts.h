// varq-cli's cancel. The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT) do not end the
// process where it stands: they ask the work in progress to stop, so that it removes what it was writing,
// and the process then ends by the signal, as the caller (a shell, make, xargs) expects.
#pragma once

#include <memory>

namespace varq::cli {

// While alive, turns the interrupting signals into a request to stop. The handler also writes to a pipe
// whose read end (`read_fd`) every input and stream output watches, so that a wait on a stalled pipe wakes
// at once, whichever thread the signal reached. Signals the parent set to be ignored stay ignored. A
// parent may also have started us with them blocked; they are unblocked so that they still arrive and an
// interrupted run still cleans up after itself.
struct interrupt_guard {
    interrupt_guard();
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;
    ~interrupt_guard();

    int read_fd = -1;  // readable once a signal came

private:
    struct saved;
    std::unique_ptr<saved> previous_;
};

// The read end of the live guard's pipe (readable once a signal came), or -1 when no guard is alive.
int interrupt_fd();

// False once a signal asked to stop.
bool not_interrupted();

// Ends the process by the signal that interrupted it, as if it had never been caught, so that the caller
// sees the usual "killed by SIGINT" status (main() has already forbidden core files, SIGQUIT's included).
[[noreturn]] void die_by(int sig);

// Ends the process by the signal, when one asked to stop.
void die_if_interrupted();

}  // namespace varq::cli
