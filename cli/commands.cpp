#include "commands.h"

#include <varq/varq.h>
#include "key_commands.h"
#include "names.h"
#include "passphrase.h"
#include "progress.h"
#include "streams.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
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
            struct sigaction action {};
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

static_assert(progress_bar::unknown_total == unknown_size);

enum class file_result { done, failed, interrupted };

// Set once results could not be written to standard output (a closed pipe, a full disk), so that the
// failure is reported a single time while the remaining files are still processed.
bool results_lost = false;

void note_lost_results() {
    if (results_lost) return;
    results_lost = true;
    report_error("standard output", "cannot write");
}

bool keep_going() { return caught_signal == 0; }

// One FILE's work.
struct file_job {
    std::string subject;  // what the messages call it: the FILE, or "standard input"
    std::string output;   // the path it writes, which its errors may quote; empty for standard output
    std::function<std::vector<std::string>(const hooks& h)> work;  // does it; returns the result lines
};

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Runs one file through the core. Its result lines are held back until it has succeeded, so that the
// results only ever name files that were written; a failure prints only the error line.
file_result process_file(const file_job& job, const output_options& out, progress_bar& bar, std::ostream& results,
                         engine_thread& thread) {
    hooks h;
    h.thread = &thread;
    h.console = [](std::string_view) {};  // the result lines are composed here, with names made safe to show
    h.progress = [&bar](std::uint64_t done, std::uint64_t total) {
        bar.update(done, total);
        return keep_going();
    };
    bar.label = shown_name(job.subject);
    std::vector<std::string> lines;
    const std::string output_dir = folder_of(job.output);
    try {
        lines = job.work(h);
    } catch (const cancelled&) {
        bar.clear();
        report_error(job.subject, "interrupted; nothing written");
        return file_result::interrupted;
    } catch (const std::exception& e) {
        bar.clear();
        report_error(job.subject, e, {job.output, output_dir});
        return file_result::failed;
    }
    bar.clear();
    if (!out.quiet) {
        for (const auto& line : lines) results << line << '\n';
        results.flush();
        if (&results == &std::cout && !std::cout) note_lost_results();
    }
    return file_result::done;
}

enum class direction { encrypt, decrypt };

std::string encrypted_line(const std::string& output) { return "File encrypted and saved as " + shown_name(output); }
std::vector<std::string> decrypted_lines(const std::string& file, bool from_stdin, const std::string& output) {
    return {from_stdin ? std::string("Standard input") : "File " + quoted_name(file),
            "Successfully decrypted as " + quoted_name(output)};
}

// The work for FILE beside FILE.varq or FILE.clear, as always.
file_job beside_job(direction d, EVP_PKEY* key, const std::string& file) {
    if (d == direction::encrypt) {
        return {file, file + std::string(encrypted_suffix), [key, file](const hooks& h) {
                    return std::vector<std::string>{encrypted_line(encrypt_to_file(key, file, h))};
                }};
    }
    const std::string output = file + std::string(decrypted_suffix);
    return {file, output, [key, file, output](const hooks& h) {
                decrypt_to_clear(key, file, h);
                return decrypted_lines(file, false, output);
            }};
}

// The work for the one FILE (or standard input) to -o PATH or to standard output.
file_job redirected_job(direction d, EVP_PKEY* key, const std::string& file, bool to_stdout,
                        const std::string& output) {
    const bool from_stdin = file == standard_stream;
    file_job job{from_stdin ? "standard input" : file, to_stdout ? "" : output, {}};
    job.work = [=](const hooks& h) -> std::vector<std::string> {
        input_file in;
        std::uint64_t size = unknown_size;
        if (from_stdin) {
            standard_input s = open_standard_input();
            in = std::move(s.in);
            size = s.size;
        } else {
            in = open_input(file);
            size = in.size;
        }
        if (to_stdout) refuse_same_file(in.fd, in.path, STDOUT_FILENO, "standard output");
        const std::string source = from_stdin ? "Standard input" : "File " + quoted_name(file);
        if (d == direction::encrypt) {
            if (!to_stdout) {
                encrypt_to_path(key, in, size, output, h);
                return {encrypted_line(output)};
            }
            encrypt_stream(
                key, in, size, [](std::string_view b) { write_standard_output(b, keep_going); }, h);
            return {source + " encrypted to standard output"};
        }
        if (!to_stdout) {
            decrypt_to_path(key, in, size, output, h);
            return decrypted_lines(file, from_stdin, output);
        }
        // Nothing reaches standard output before the whole token has verified.
        spool held;
        decrypt_stream(
            key, in, size, [&held](std::string_view b) { held.write(b); }, h);
        held.copy_to_standard_output(keep_going);
        return {source, "Successfully decrypted to standard output"};
    };
    return job;
}

// True when `output` already names the input itself (the same file, by any path).
bool output_is_input(const std::string& file, const std::string& output) {
    struct stat out_st {};
    if (::stat(output.c_str(), &out_st) != 0) return false;
    struct stat in_st {};
    const int r = file == standard_stream ? ::fstat(STDIN_FILENO, &in_st) : ::stat(file.c_str(), &in_st);
    return r == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

// The size of `file` for the progress of a batch; 0 when it cannot be known.
std::uint64_t size_for_progress(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

int run_files(direction d, const std::string& key_file, const std::vector<std::string>& files,
              const output_options& out, const std::string& passphrase_file = {}) {
    const bool from_stdin = files.size() == 1 && files.front() == standard_stream;
    const bool redirected = out.output.has_value() || from_stdin;
    const bool to_stdout = out.output ? *out.output == standard_stream : from_stdin;
    const std::string output = out.output && !to_stdout ? *out.output : "";

    // Checked before the key is loaded: nothing is read or written when the ends are wrong.
    if (to_stdout && stdout_is_terminal()) {
        report_error("standard output", std::string("is a terminal, and ") +
                                            (d == direction::encrypt ? "encrypted" : "decrypted") +
                                            " data is not for the screen; use -o FILE or a redirection "
                                            "(> FILE, | command)");
        return exit_failed;
    }
    if (from_stdin && stdin_is_terminal()) {
        report_error("standard input", "is a terminal; give the data through a pipe or a redirection (< FILE)");
        return exit_failed;
    }
    if (!output.empty() && output_is_input(files.front(), output)) {
        report_error(from_stdin ? "standard input" : files.front(), "is the output as well; -o must name another file",
                     {output});
        return exit_failed;
    }

    pkey_ptr key;
    try {
        key = d == direction::encrypt ? load_public_key_file(key_file)
                                      : load_private_key_asking(key_file, passphrase_file);
    } catch (const std::exception& e) {
        report_error(key_file, e);
        return exit_failed;
    }

    // When the data goes to standard output, the results go to standard error.
    std::ostream& results = to_stdout ? std::cerr : std::cout;
    int status = exit_ok;
    {
        // One second thread for every file large enough to use one, rather than one per file.
        engine_thread thread;
        interrupt_guard guard;
        progress_bar bar;
        bar.enabled = !out.quiet && stderr_is_terminal();
        // Several files: one line for the whole batch, whose names pass too fast to read.
        const bool batch = bar.enabled && files.size() > 1;
        if (batch) {
            std::uint64_t bytes = 0;
            for (const auto& file : files) bytes += size_for_progress(file);
            bar.start_batch(files.size(), bytes);
        }
        for (const auto& file : files) {
            const file_job job =
                redirected ? redirected_job(d, key.get(), file, to_stdout, output) : beside_job(d, key.get(), file);
            if (batch) bar.start_file(size_for_progress(file));
            const file_result result = process_file(job, out, bar, results, thread);
            if (batch) {
                bar.end_file();
                bar.restore();
            }
            if (result == file_result::failed) status = exit_failed;
            if (result == file_result::interrupted) break;
        }
        bar.clear();
    }
    if (caught_signal != 0) die_by(caught_signal);
    return results_lost ? exit_failed : status;
}

// Makes `dir` and its missing parents, each new folder with mode 0700; existing ones keep theirs.
void make_folders(const std::string& dir) {
    for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        const std::string prefix = dir.substr(0, at);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw varq::error("cannot make the folder " + quoted_name(prefix) + ": " + std::strerror(errno));
        if (at == std::string::npos) return;
    }
}

// The current folder's absolute path ("." if it has none, e.g. when it was removed).
std::string current_folder() {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string(".") : here.string();
}

}  // namespace

void report_error(std::string_view subject, std::string_view reason, std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> all{subject};
    all.insert(all.end(), names.begin(), names.end());
    const std::string shown_reason = escape_names(reason, all);
    std::cerr << program_name << ": " << shown_name(subject) << ": " << shown_reason << std::endl;
}

void report_error(std::string_view subject, const std::exception& e, std::initializer_list<std::string_view> names) {
    // A failure about the subject itself leaves its name to the prefix.
    const auto* core = dynamic_cast<const varq::error*>(&e);
    report_error(subject, core != nullptr && core->path == subject ? core->reason : std::string(e.what()), names);
}

std::string file_usage_error(const std::vector<std::string>& files, const output_options& out) {
    if (out.output && files.size() != 1)
        return "--output takes exactly one FILE; " + std::to_string(files.size()) + " were given";
    if (files.size() > 1)
        for (const auto& file : files)
            if (file == standard_stream) return "'-' (standard input) must be the only FILE";
    if (out.output && out.output->empty()) return "--output needs a PATH";
    return "";
}

int finish_results(int status) {
    // A script reads the results from standard output; losing them is a failure, not a success.
    if (!std::cout.flush()) {
        note_lost_results();
        return exit_failed;
    }
    return status;
}

int run_keygen(const std::string& dir, bool force, const output_options& out, const key_options& keys) {
    try {
        if (!dir.empty()) make_folders(dir);
        // The core refuses too; checking first lets the message name the file and the way out.
        if (const auto existing = force ? std::nullopt : existing_key_file(todays_key_file_names(dir))) {
            report_error(*existing,
                         "already exists; --force replaces today's key pair, after which files "
                         "encrypted for the old public key can no longer be decrypted");
            return exit_failed;
        }
        // The passphrase is settled before the slow key generation, and a failure writes nothing.
        passphrase pass;
        const key_file_names written = todays_key_file_names(dir);
        try {
            passphrase_for_new_key(keys, written.pri_filename, pass);
        } catch (const std::exception& e) {
            report_error(written.pri_filename, e);
            return exit_failed;
        }
        // The current folder is handed over by its absolute path, so that an error names the folder itself
        // rather than "."; the printed paths stay as the user gave them.
        generate_key_files(dir.empty() ? current_folder() : dir, force, pass.view());
        if (!out.quiet)
            std::cout << shown_name(written.pri_filename) << '\n' << shown_name(written.pub_filename) << '\n';
        std::cout.flush();
        print_new_key_fingerprint(written.pub_filename, out);
        return exit_ok;
    } catch (const std::exception& e) {
        report_error(dir.empty() ? current_folder() : dir, e);
        return exit_failed;
    }
}

int run_encrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out) {
    return run_files(direction::encrypt, key_file, files, out);
}

int run_decrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& passphrase_file) {
    return run_files(direction::decrypt, key_file, files, out, passphrase_file);
}

}  // namespace varq::cli
