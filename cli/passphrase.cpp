#include "passphrase.h"

#include <varq/file_io.h>
#include <varq/format.h>
#include <varq/ossl.h>
#include <varq/passphrase_file.h>
#include "interrupts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace varq::cli {

namespace {

// Which signal arrived while the terminal's echo was off.
volatile std::sig_atomic_t prompt_signal = 0;

extern "C" void remember_prompt_signal(int sig) { prompt_signal = sig; }

constexpr std::array prompt_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// While alive, catches the signals that would end or stop the process, so that the terminal gets its echo
// back first. No SA_RESTART: the read on the terminal returns at once with EINTR.
struct prompt_signal_guard {
    std::array<struct sigaction, prompt_signals.size()> previous{};

    prompt_signal_guard() {
        prompt_signal = 0;
        struct sigaction action {};
        action.sa_handler = remember_prompt_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < prompt_signals.size(); ++i) sigaction(prompt_signals[i], &action, &previous[i]);
    }
    prompt_signal_guard(const prompt_signal_guard&) = delete;
    prompt_signal_guard& operator=(const prompt_signal_guard&) = delete;
    ~prompt_signal_guard() {
        for (std::size_t i = 0; i < prompt_signals.size(); ++i) sigaction(prompt_signals[i], &previous[i], nullptr);
    }
};

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void throw_cannot_read(const std::string& path, int err) {
    throw error::worded(error_kind::cannot_read, std::string("cannot read {path}: ") + std::strerror(err), path)
        .with_errno(err);
}

// Waits until the pipe `fd` has something to read (or has ended); throws `work_stopped` once a signal asked
// to stop, also one that came before the wait began.
void wait_for_pipe(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
    while (::poll(p, p[1].fd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR && not_interrupted()) {}
    if (!not_interrupted()) throw_interrupted();
}

// Reads up to `cap` bytes of `fd` into `buf`: a regular file in chunks; a pipe a byte at a time, stopping
// after the first line ending so that nothing behind it is taken from whoever reads the pipe next.
std::size_t read_passphrase_bytes(int fd, bool is_pipe, const std::string& path, unsigned char* buf, std::size_t cap) {
    std::size_t got = 0;
    while (got < cap) {
        if (is_pipe) wait_for_pipe(fd);
        const ssize_t n = ::read(fd, buf + got, is_pipe ? 1 : cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_cannot_read(path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (is_pipe && buf[got - 1] == '\n') break;
    }
    return got;
}

// Makes reads of the pipe open as `fd` wait for its writer, as `cat` does; returns the descriptor to read.
// A pipe made by the shell (<(command), /dev/stdin) already has its writer, or had one that is gone and
// left its bytes behind: reading it must not wait for another. A named FIFO may have no writer yet:
// opening it again, without O_NONBLOCK, waits for one.
int wait_for_writer(int fd, const std::string& path, const struct stat& st, fd_closer& reopened) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && fs.f_type == PIPEFS_MAGIC) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_cannot_read(path, errno);
        return fd;
    }
    do {
        if (!not_interrupted()) throw_interrupted();  // a signal, and perhaps never a writer
        reopened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (reopened.fd < 0 && errno == EINTR);
    struct stat again {};
    if (reopened.fd < 0 || ::fstat(reopened.fd, &again) != 0) throw_cannot_read(path, errno);
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino)
        throw error(error_kind::cannot_read, path, "changed while it was being opened");
    return reopened.fd;
}

}  // namespace

void read_passphrase_file(const std::string& path, held_passphrase& out, bool stdin_is_data) {
    check_path(path);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) throw error(error_kind::not_found, path, "does not exist").with_errno(err);
        if (err == ENXIO) throw error(error_kind::not_regular, path, "is a socket, not a regular file or a pipe");
        throw error::worded(error_kind::cannot_read, std::string("cannot open {path}: ") + std::strerror(err), path)
            .with_errno(err);
    }
    fd_closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_cannot_read(path, errno);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        throw error(error_kind::not_regular, path,
                    std::string("is ") + file_type_text(st.st_mode, "neither a regular file nor a pipe") +
                        ", not a regular file or a pipe");
    // Standard input cannot carry both the data and the passphrase.
    struct stat in {};
    if (stdin_is_data && ::fstat(STDIN_FILENO, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
        throw error(error_kind::same_file, path,
                    "is standard input, which carries the data ('-'); give the passphrase in another file");

    secret_string buf(passphrase_file_read_limit, '\0');
    wipe_secret_on_exit wipe_buf{buf};
    const bool is_pipe = S_ISFIFO(st.st_mode);
    fd_closer reopened{-1};
    const int from = is_pipe ? wait_for_writer(fd, path, st, reopened) : fd;
    const std::size_t got =
        read_passphrase_bytes(from, is_pipe, path, reinterpret_cast<unsigned char*>(buf.data()), buf.size());
    const std::string_view line = passphrase_from_file_bytes(std::string_view(buf.data(), got), path);
    out.text.assign(line);
}

bool ask_passphrase(std::string_view prompt, held_passphrase& out) {
    // A question after a signal asked to stop would keep the stop waiting for an answer.
    if (!not_interrupted()) throw error("interrupted", error_kind::interrupted);
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    fd_closer closer{fd};
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        const int err = errno;
        throw error(std::string("cannot use the terminal: ") + std::strerror(err), error_kind::cannot_read)
            .with_path("/dev/tty")
            .with_errno(err);
    }

    for (;;) {
        bool too_long = false;
        int caught = 0;
        {
            prompt_signal_guard guard;
            // Echo goes off (dropping anything typed ahead) before the prompt shows, so that nothing typed
            // after it is ever echoed or lost.
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ICANON;
            ::tcsetattr(fd, TCSAFLUSH, &quiet);
            (void)write_all(fd, prompt);  // a prompt that cannot be shown is still answered
            out.text.clear();
            for (;;) {
                char c = 0;
                const ssize_t n = ::read(fd, &c, 1);
                if (n < 0 && errno == EINTR && prompt_signal == 0) continue;
                if (n <= 0 || c == '\n' || c == '\r') break;  // end of line, end of input, or a signal
                if (out.text.size() < max_passphrase_size)
                    out.text.push_back(c);
                else
                    too_long = true;
                OPENSSL_cleanse(&c, sizeof c);
            }
            ::tcsetattr(fd, TCSAFLUSH, &saved);
            (void)write_all(fd, "\n");
            caught = prompt_signal;
        }
        if (caught != 0) wipe_on_exit::wipe(out.text);
        if (caught == SIGTSTP) {
            ::raise(SIGTSTP);  // stopped by Ctrl-Z with the terminal as it was; once continued, ask again
            continue;
        }
        if (caught != 0) {
            // Now that the terminal is as it was, let the signal do what it would have done.
            ::raise(caught);
            throw error("interrupted", error_kind::interrupted);
        }
        if (too_long) {
            wipe_on_exit::wipe(out.text);
            throw error("the passphrase is longer than " + std::to_string(max_passphrase_size) + " bytes",
                        error_kind::too_costly);
        }
        return true;
    }
}

passphrase_source file_answers(const std::string& file, bool stdin_is_data) {
    passphrase_source source;
    source.tries = 1;  // a file would only say the same again
    source.ask = [file, stdin_is_data](passphrase_question, held_passphrase& out) {
        read_passphrase_file(file, out, stdin_is_data);
        return true;
    };
    return source;
}

passphrase_source key_passphrase(const std::string& key_path, const std::string& file, bool stdin_is_data) {
    if (!file.empty()) return file_answers(file, stdin_is_data);
    passphrase_source source;
    source.tries = terminal_tries;
    source.ask = [key_path](passphrase_question question, held_passphrase& out) {
        std::string prompt = "Passphrase for " + shown_name(key_path) + ": ";
        if (question == passphrase_question::current_again) prompt = "Wrong passphrase; try again.\n" + prompt;
        if (!ask_passphrase(prompt, out))
            throw error(error_kind::needs_passphrase, key_path,
                        "is protected by a passphrase, and a passphrase is needed: there is no terminal to ask "
                        "on; give it with --passphrase-file FILE");
        return true;
    };
    return source;
}

void new_passphrase(std::string_view what, const std::string& file, std::string_view file_option,
                    held_passphrase& out) {
    passphrase_source source;
    if (!file.empty()) {
        source.confirm = false;
        source.ask = [&file](passphrase_question, held_passphrase& answer) {
            read_passphrase_file(file, answer);
            return true;
        };
    } else {
        source.confirm_tries = terminal_tries;
        source.ask = [what, file_option](passphrase_question question, held_passphrase& answer) {
            std::string prompt = question == passphrase_question::new_confirm
                                     ? "Repeat the new passphrase: "
                                     : "New passphrase for " + shown_name(what) + ": ";
            if (question == passphrase_question::new_again)
                prompt = "The two passphrases differ; try again.\n" + prompt;
            if (!ask_passphrase(prompt, answer))
                throw error(error_kind::needs_passphrase, "",
                            "there is no terminal to ask for the new passphrase on; give it with " +
                                std::string(file_option) + " FILE; nothing written");
            return true;
        };
    }
    switch (ask_new_passphrase(source, out)) {
    case new_passphrase_result::given: return;
    case new_passphrase_result::empty:
        throw error("the passphrase is empty; nothing written", error_kind::unusable_passphrase);
    case new_passphrase_result::differ:
        throw error("the two passphrases differ; nothing written", error_kind::unusable_passphrase);
    case new_passphrase_result::dismissed: break;
    }
    throw error(error_kind::cancelled, "", "cancelled; nothing written");
}

}  // namespace varq::cli
