#include "commands.h"

#include "key_commands.h"
#include "passphrase.h"
#include "progress.h"
#include "varq.h"

#include <signal.h>

#include <array>
#include <csignal>
#include <exception>
#include <functional>
#include <iostream>

namespace varq::cli {

namespace {

// The one piece of process-wide state: which signal asked us to stop, set by the handler below.
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void remember_signal(int sig) { caught_signal = sig; }

constexpr std::array interrupting_signals{SIGINT, SIGTERM, SIGHUP};

// While alive, turns the interrupting signals into a request to cancel the file in progress, so that the
// core can remove its temporary output before the process ends. Signals the parent set to be ignored stay
// ignored. A parent may also have started us with them blocked; they are unblocked so that they still
// arrive and an interrupted run still cleans up after itself.
struct interrupt_guard {
    std::array<struct sigaction, interrupting_signals.size()> previous{};
    std::array<bool, interrupting_signals.size()> installed{};

    interrupt_guard() {
        sigset_t unblock;
        sigemptyset(&unblock);
        for (std::size_t i = 0; i < interrupting_signals.size(); ++i) {
            const int sig = interrupting_signals[i];
            if (sigaction(sig, nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) continue;
            struct sigaction action{};
            action.sa_handler = remember_signal;
            sigemptyset(&action.sa_mask);
            if (sigaction(sig, &action, nullptr) != 0) continue;
            installed[i] = true;
            sigaddset(&unblock, sig);
        }
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    }
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;

    ~interrupt_guard() {
        for (std::size_t i = 0; i < interrupting_signals.size(); ++i)
            if (installed[i]) sigaction(interrupting_signals[i], &previous[i], nullptr);
    }
};

// Ends the process by the signal that interrupted it, as if it had never been caught, so that the caller
// (a shell, make, xargs) sees the usual "killed by SIGINT" status.
[[noreturn]] void die_by(int sig) {
    std::cout.flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // only if the signal is blocked once more, which nothing here does
}

enum class outcome { done, failed, interrupted };

using file_operation = std::function<void(EVP_PKEY* key, const std::string& file, const hooks& h)>;

// Runs one file through the core. Its result lines are held back until it has succeeded, so that standard
// output only ever names files that were written; a failure prints only the error line.
outcome process_file(const file_operation& operation, EVP_PKEY* key, const std::string& file,
                     const output_options& out, progress_bar& bar) {
    std::vector<std::string> lines;
    hooks h;
    h.console = [&lines](std::string_view line) { lines.emplace_back(line); };
    h.progress = [&bar](std::uint64_t done, std::uint64_t total) {
        bar.update(done, total);
        return caught_signal == 0;
    };
    bar.label = file;
    try {
        operation(key, file, h);
    } catch (const varq::error& e) {
        bar.clear();
        if (e.cancelled) {
            report_error(file, "interrupted; nothing written");
            return outcome::interrupted;
        }
        report_error(file, e.what());
        return outcome::failed;
    } catch (const std::exception& e) {
        bar.clear();
        report_error(file, e.what());
        return outcome::failed;
    }
    bar.clear();
    if (!out.quiet) {
        for (const auto& line : lines) std::cout << line << '\n';
        std::cout.flush();
    }
    return outcome::done;
}

int run_files(const std::function<pkey_ptr(const std::string&)>& load_key, const file_operation& operation,
              const std::string& key_file, const std::vector<std::string>& files, const output_options& out) {
    pkey_ptr key;
    try {
        key = load_key(key_file);
    } catch (const std::exception& e) {
        report_error(key_file, e.what());
        return exit_failed;
    }

    int status = exit_ok;
    {
        interrupt_guard guard;
        progress_bar bar;
        bar.enabled = !out.quiet && stderr_is_terminal();
        for (const auto& file : files) {
            const outcome result = process_file(operation, key.get(), file, out, bar);
            if (result == outcome::failed) status = exit_failed;
            if (result == outcome::interrupted) break;
        }
    }
    if (caught_signal != 0) die_by(caught_signal);
    return status;
}

}  // namespace

void report_error(std::string_view subject, std::string_view reason) {
    // The core names the file it failed on, quoted, at the start of its reason; the prefix already does.
    const std::string named = "'" + std::string(subject) + "'";
    if (reason.starts_with(named + " ")) reason.remove_prefix(named.size() + 1);
    if (reason.starts_with(named + ": ")) reason.remove_prefix(named.size() + 2);
    std::cerr << program_name << ": " << subject << ": " << reason << std::endl;
}

int run_keygen(const std::string& dir, bool force, const output_options& out, const key_options& keys) {
    try {
        if (!force) {
            const key_file_names names = todays_key_file_names(dir);
            // The core refuses too; checking first lets the message name the file and the way out.
            for (const std::string* name : {&names.pri_filename, &names.pub_filename}) {
                if (path_exists(*name)) {
                    report_error(*name, "already exists; --force replaces today's key pair, after which files "
                                        "encrypted for the old public key can no longer be decrypted");
                    return exit_failed;
                }
            }
        }
        // The passphrase is settled before the slow key generation, and a failure writes nothing.
        passphrase pass;
        const std::string pri_name = todays_key_file_names(dir).pri_filename;
        try {
            passphrase_for_new_key(keys, pri_name, pass);
        } catch (const std::exception& e) {
            report_error(pri_name, e.what());
            return exit_failed;
        }
        const key_file_names written = generate_key_files(dir, force, pass.view());
        if (!out.quiet) std::cout << written.pri_filename << '\n' << written.pub_filename << '\n';
        std::cout.flush();
        print_new_key_fingerprint(written.pub_filename, out);
        return exit_ok;
    } catch (const std::exception& e) {
        report_error(dir.empty() ? "." : dir, e.what());
        return exit_failed;
    }
}

int run_encrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out) {
    return run_files(
        load_public_key_file,
        [](EVP_PKEY* key, const std::string& file, const hooks& h) { encrypt_to_file(key, file, h); }, key_file,
        files, out);
}

int run_decrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& passphrase_file) {
    return run_files([&passphrase_file](const std::string& key) { return load_private_key_asking(key, passphrase_file); },
                     decrypt_to_clear, key_file, files, out);
}

}  // namespace varq::cli
