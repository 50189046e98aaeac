#include "passphrase.h"

#include <varq/file_io.h>
#include <varq/ossl.h>
#include "names.h"

#include <fcntl.h>
#include <signal.h>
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
    ~fd_closer() { ::close(fd); }
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

passphrase::~passphrase() { wipe_on_exit::wipe(text); }

void read_passphrase_file(const std::string& path, passphrase& out) {
    input_file in = open_input(path);
    // Enough for the longest passphrase, its line ending and one more byte to notice a longer one.
    secret_buffer buf(passphrase::max_size + 3);
    const std::size_t got = read_some(in, buf.data(), buf.size);
    const auto* begin = reinterpret_cast<const char*>(buf.data());
    std::string_view line(begin, got);
    const std::size_t end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > passphrase::max_size)
        throw error("the passphrase in " + quoted(path) + " is longer than " + std::to_string(passphrase::max_size) +
                    " bytes");
    out.text.assign(line);
}

bool ask_passphrase(std::string_view prompt, passphrase& out) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    fd_closer closer{fd};
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) throw error(std::string("cannot use the terminal: ") + std::strerror(errno));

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
            write_all(fd, prompt);
            out.text.clear();
            for (;;) {
                char c = 0;
                const ssize_t n = ::read(fd, &c, 1);
                if (n < 0 && errno == EINTR && prompt_signal == 0) continue;
                if (n <= 0 || c == '\n' || c == '\r') break;  // end of line, end of input, or a signal
                if (out.text.size() < passphrase::max_size)
                    out.text.push_back(c);
                else
                    too_long = true;
                OPENSSL_cleanse(&c, sizeof c);
            }
            ::tcsetattr(fd, TCSAFLUSH, &saved);
            write_all(fd, "\n");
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
            throw error("interrupted");
        }
        if (too_long) {
            wipe_on_exit::wipe(out.text);
            throw error("the passphrase is longer than " + std::to_string(passphrase::max_size) + " bytes");
        }
        return true;
    }
}

void passphrase_for_key(const std::string& key_path, const std::string& file, passphrase& out) {
    if (!file.empty()) {
        read_passphrase_file(file, out);
        return;
    }
    if (!ask_passphrase("Passphrase for " + shown_name(key_path) + ": ", out))
        throw error(key_path,
                    "is protected by a passphrase, and a passphrase is needed: there is no terminal to ask on; "
                    "give it with --passphrase-file FILE");
}

void new_passphrase(std::string_view what, const std::string& file, std::string_view file_option, passphrase& out) {
    if (!file.empty()) {
        read_passphrase_file(file, out);
    } else {
        if (!ask_passphrase("New passphrase for " + shown_name(what) + ": ", out))
            throw error("there is no terminal to ask for the new passphrase on; give it with " +
                        std::string(file_option) + " FILE; nothing written");
        passphrase again;
        if (!ask_passphrase("Repeat the new passphrase: ", again) || again.text.size() != out.text.size() ||
            CRYPTO_memcmp(again.text.data(), out.text.data(), out.text.size()) != 0)
            throw error("the two passphrases differ; nothing written");
    }
    if (out.text.empty()) throw error("the passphrase is empty; nothing written");
}

}  // namespace varq::cli
