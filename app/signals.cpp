#include "signals.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace varq {

namespace {

// The write end of the pipe, for the signal handler; the one thing a handler may reach.
volatile int signal_pipe_write = -1;

extern "C" void note_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(signal_pipe_write, &byte, 1);  // a full pipe already holds a signal
    (void)ignored;
    errno = saved;
}

}  // namespace

void end_on_signals(QWidget* window) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no pipe: the signals keep their default action
    signal_pipe_write = fds[1];

    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window, read_end = fds[0]] {
        unsigned char byte = 0;
        int sig = 0;
        while (::read(read_end, &byte, 1) == 1) sig = byte;
        if (sig == 0) return;
        // Running work checks its progress dialog between steps; cancelling it stops the work, which then
        // removes its unfinished output. The loop ends once the handler has returned.
        for (auto* progress : window->findChildren<QProgressDialog*>()) progress->cancel();
        QCoreApplication::exit(128 + sig);
    });

    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    // A file-size limit fails the write with EFBIG, reported and cleaned up like any other failure.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace varq
