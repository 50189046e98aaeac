#include "commands.h"

#include <varq/varq.h>
#include "batch.h"
#include "interrupts.h"
#include "key_commands.h"
#include "passphrase.h"
#include "progress.h"
#include "store_commands.h"
#include "streams.h"
#include "tokens.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace varq::cli {

namespace {

static_assert(progress_bar::unknown_total == unknown_size);

enum class file_result { done, skipped, failed, interrupted };

// The process-wide state of varq-cli, beside the interrupt's (interrupts.cpp): set once results could not be
// written to standard output (a closed pipe, a full disk), so that the failure is reported a single time
// while the remaining files are still processed.
bool results_lost = false;

bool keep_going() { return not_interrupted(); }

void note_lost_results() {
    if (results_lost) return;
    results_lost = true;
    report_error("standard output", "cannot write");
}

// One FILE's work.
struct file_job {
    std::string subject;  // what the messages call it: the FILE, or "standard input"
    std::string output;   // the path it writes, which its errors may quote; empty for standard output
    // Set once bytes have gone to its output stream (standard output, a pipe): an interrupt cannot take them
    // back. None for an output file.
    std::shared_ptr<const bool> streamed;
    std::function<std::string(const hooks& h)> work;  // does it; returns its result line, or "" for none
};

// Runs one file through the core. Its result line is held back until it has succeeded, so that the
// results only ever name files that were written; a failure prints only the error line. Either line goes
// above the progress bar.
file_result process_file(const file_job& job, const output_options& out, progress_bar& bar, engine_thread& thread) {
    hooks h;
    h.thread = &thread;
    h.console = [](std::string_view) {};  // the result lines are composed here, with names made safe to show
    h.progress = [&bar](std::uint64_t done, std::uint64_t total) {
        bar.update(done, total);
        return keep_going();
    };
    bar.label = shown_name(job.subject);
    std::string line;
    try {
        line = job.work(h);
    } catch (const work_stopped&) {
        bar.clear();
        report_error(job.subject, job.streamed && *job.streamed ? "interrupted; what was written is incomplete"
                                                                : "interrupted; nothing written");
        return file_result::interrupted;
    } catch (const std::exception& e) {
        bar.clear();
        report_error(job.subject, e);
        return file_result::failed;
    }
    if (out.quiet || line.empty()) return file_result::done;
    if (stdout_is_terminal()) bar.clear();  // the result line goes to the same screen
    std::cout << line << '\n' << std::flush;
    if (!std::cout) note_lost_results();
    return file_result::done;
}

enum class direction { encrypt, decrypt };

// The key of a command, loaded and checked once before any file: a private key, or a public key together
// with its check, so that no file checks it again.
struct command_key {
    pkey_ptr key;
    std::unique_ptr<token_session> token;  // decrypting with a key on a token instead of `key`, logged in
    std::optional<checked_public_key> pub;
    std::unique_ptr<identity_keys> ids;  // decrypting without -k: the store's identities instead of `key`

    private_key_ref private_key() const { return token ? private_key_ref(token.get()) : private_key_ref(key.get()); }
};

// The one line for a file written, of the same shape both ways: "File encrypted and saved as OUT" (the
// window's line) or "File decrypted and saved as OUT", the name shown as varq-cli shows names. Decrypting
// with the store's identities, it also names the one that opened the file.
std::string written_line(direction d, const std::string& output, const identity_keys* ids = nullptr) {
    std::string line = std::string("File ") + (d == direction::encrypt ? "encrypted" : "decrypted") + " and saved as " +
                       shown_name(output);
    if (ids != nullptr) line += ", opened with the identity " + quoted(ids->opened_by());
    return line;
}

// What the jobs of one run share.
struct run_settings {
    direction d;
    private_key_ref key;            // when decrypting with one key
    const checked_public_key* pub;  // the key, checked, when encrypting
    bool force;                     // an existing output may be replaced
    int interrupt_fd;               // see input_file::interrupt_fd
    identity_keys* ids;             // decrypting with the store's identities rather than `key`
};

// The private keys a file of the run is tried with: the one key, or the store's identities after the first
// `skip` open ones.
next_private_key keys_of(const run_settings& run, std::size_t skip = 0) {
    return run.ids != nullptr ? run.ids->source(skip) : one_private_key(run.key);
}

// Runs `decrypt`; with the store's identities, a file that none of them opens says so.
template <typename Decrypt>
std::string decrypting(const run_settings& run, const std::string& file, const Decrypt& decrypt) {
    try {
        return decrypt();
    } catch (const error& e) {
        if (run.ids != nullptr && e.kind == error_kind::key_mismatch) throw run.ids->none_opens(file);
        throw;
    }
}

// Encrypts or decrypts `in` (named `file`) to the file `output`, as `run` says, decrypting with the keys
// after the first `skip` open identities; returns its result line.
std::string write_to_path(const run_settings& run, const std::string& file, input_file& in, const std::string& output,
                          const hooks& h, std::size_t skip = 0) {
    if (run.d == direction::encrypt) {
        encrypt_to_path(*run.pub, in, output, h, run.force);
        return written_line(run.d, output);
    }
    return decrypting(run, file, [&] {
        decrypt_to_path(keys_of(run, skip), in, output, h, run.force);
        return written_line(run.d, output, run.ids);
    });
}

// The work for FILE beside FILE.varq or FILE.clear, as always. In a batch, `ahead` may have read the file and
// unwrapped its key already: files[index] is FILE.
file_job beside_job(const run_settings& run, const std::string& file, key_prefetch* ahead, std::size_t index) {
    const std::string output = file + std::string(run.d == direction::encrypt ? encrypted_suffix : decrypted_suffix);
    return {file, output, nullptr, [run, file, output, ahead, index](const hooks& h) -> std::string {
                std::size_t tried = 0;  // open identities tried ahead without a match
                if (auto got = ahead != nullptr ? ahead->take(index) : std::nullopt) {
                    if (!run.ids || !got->none_matched) {
                        return decrypting(run, file, [&] {
                            if (run.ids) run.ids->opened_ahead(got->key_index);
                            decrypt_to_path(got->in, got->key, output, h, run.force);
                            return written_line(run.d, output, run.ids);
                        });
                    }
                    tried = got->keys_tried;  // the protected identities are left to try
                }
                input_file in = open_input(file);
                in.interrupt_fd = run.interrupt_fd;
                return write_to_path(run, file, in, output, h, tried);
            }};
}

// Where the one FILE of a redirected run goes.
enum class target { file, stream, standard_output };

// The work for the one FILE (or standard input) to -o PATH, to a pipe or device -o names, or to standard
// output. Data on standard output is a pipeline's, which says nothing when it succeeds, as gzip does.
file_job redirected_job(const run_settings& run, const std::string& file, target to, const std::string& output) {
    const bool from_stdin = file == standard_stream;
    const std::string subject = from_stdin ? "standard input" : file;
    const auto wrote = std::make_shared<bool>(false);
    file_job job{subject, to == target::standard_output ? "" : output, wrote, {}};
    job.work = [=](const hooks& h) -> std::string {
        input_file in = from_stdin ? open_standard_input() : open_input(file);
        in.interrupt_fd = run.interrupt_fd;
        if (to == target::file) return write_to_path(run, subject, in, output, h);
        stream_out stream = to == target::stream ? open_stream_path(output) : stream_out{};
        stream.interrupt_fd = run.interrupt_fd;
        refuse_same_file(in.fd(), in.path, stream.fd, stream.name.empty() ? "standard output" : stream.name);
        const byte_sink to_stream = [&stream, wrote](std::string_view b) {
            *wrote = true;
            write_stream(stream, b, keep_going);
        };
        if (run.d == direction::encrypt) {
            encrypt_stream(*run.pub, in, to_stream, h);
        } else {
            // Nothing reaches the stream before the whole token has verified; only the token waits on the
            // disk meanwhile, never what it decrypts to.
            spool held;
            if (in.size != unknown_size && in.size > wrapped_key_size) held.reserve(in.size - wrapped_key_size);
            decrypting(run, subject, [&] {
                decrypt_stream(keys_of(run), in, held.hold(), to_stream, h);
                return std::string();
            });
        }
        return to == target::stream ? written_line(run.d, output, run.ids) : std::string();
    };
    return job;
}

// Anything at `path` that an output would replace: a file, a link (even a dangling one), but not a folder,
// which the core refuses on its own.
bool something_to_replace(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    struct stat target {};
    return !(S_ISLNK(st.st_mode) ? ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode) : S_ISDIR(st.st_mode));
}

enum class output_verdict { write, skip, refuse };

// Checks made before a file's work: its output may not be a file the command reads (reads.front() is the
// FILE itself); an existing one is passed over with --skip-existing, and replaced only with --force. Reports
// a refusal, above the progress bar when there is one.
output_verdict check_output(const std::string& output, const std::vector<read_file>& reads, const output_options& out,
                            bool named, progress_bar* bar) {
    const auto refuse = [bar](const std::string& subject, const std::string& reason) {
        if (bar != nullptr) bar->clear();
        report_error(subject, reason);
        return output_verdict::refuse;
    };
    if (const auto read = read_file_at(output, reads)) {
        const std::string& file = reads.front().shown;
        return refuse(read->shown, named ? "is the output as well; -o must name another file"
                                         : "is also the output of " + quoted(file) + "; nothing written");
    }
    if (out.force || !something_to_replace(output)) return output_verdict::write;
    if (out.skip_existing) return output_verdict::skip;
    return refuse(output, "already exists; --force replaces it, --skip-existing passes over it");
}

// Why -o may not name the descriptor `fd` of varq-cli itself (any but standard output).
std::string own_descriptor_refusal(int fd) {
    const std::string which = fd == STDIN_FILENO    ? "standard input"
                              : fd == STDERR_FILENO ? "standard error"
                                                    : "descriptor " + std::to_string(fd);
    return "leads to varq-cli's own " + which + ", which -o does not write to; use -o - and a redirection";
}

// The size of `file` for the progress of a batch; 0 when it cannot be known.
std::uint64_t size_for_progress(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// What one run of encrypt or decrypt was asked to do.
struct run_request {
    direction d;
    const std::string& key_file;  // empty when decrypting with the store's identities
    const std::vector<std::string>& files;
    const output_options& out;
    std::string passphrase_file;           // decrypt --passphrase-file; empty otherwise
    std::string recipient;                 // encrypt -r NAME, instead of the key file
    std::vector<std::string> store_reads;  // the key store's files the command may read instead of a key file

    // Whatever the command reads for `file`, which no output may be: the file itself first.
    std::vector<read_file> reads_of(const std::string& file) const {
        std::vector<read_file> reads{file == standard_stream ? read_file{"standard input", ""} : read_file{file, file}};
        if (!key_file.empty()) reads.push_back({key_file, key_file});
        if (!passphrase_file.empty()) reads.push_back({passphrase_file, passphrase_file});
        for (const std::string& stored : store_reads) reads.push_back({stored, stored});
        return reads;
    }
};

// Starts the progress line of a batch of `files`.
void start_batch(progress_bar& bar, const std::vector<std::string>& files) {
    std::uint64_t bytes = 0;
    for (const auto& file : files) bytes += size_for_progress(file);
    bar.start_batch(files.size(), bytes);
}

// Where the data of a run goes, as its arguments say.
struct run_ends {
    bool from_stdin = false;
    bool redirected = false;  // -o, or standard input: one FILE, not beside itself
    bool to_stdout = false;
    std::string output;  // -o PATH when that is neither standard output nor a link to it
    target redirect_to = target::file;
    int own_fd = -1;  // the descriptor of varq-cli's own that -o PATH leads to, if any
};

run_ends ends_of(const std::vector<std::string>& files, const output_options& out) {
    run_ends ends;
    ends.from_stdin = files.size() == 1 && files.front() == standard_stream;
    ends.redirected = out.output.has_value() || ends.from_stdin;
    // -o /dev/stdout is -o -; a link to another descriptor of ours is refused by ends_allowed().
    if (out.output && *out.output != standard_stream) ends.own_fd = own_descriptor(*out.output).value_or(-1);
    ends.to_stdout = out.output ? *out.output == standard_stream || ends.own_fd == STDOUT_FILENO : ends.from_stdin;
    ends.output = out.output && !ends.to_stdout ? *out.output : "";
    ends.redirect_to = ends.to_stdout                ? target::standard_output
                       : is_stream_path(ends.output) ? target::stream
                                                     : target::file;
    return ends;
}

// Checked before the key is loaded, so that nothing is read or written when the ends are wrong. Reports a
// refusal and returns false.
bool ends_allowed(direction d, const run_ends& ends) {
    if (ends.own_fd >= 0 && !ends.to_stdout) {
        report_error(ends.output, own_descriptor_refusal(ends.own_fd));
        return false;
    }
    if (ends.to_stdout && stdout_is_terminal()) {
        report_error("standard output", std::string("is a terminal, and ") +
                                            (d == direction::encrypt ? "encrypted" : "decrypted") +
                                            " data is not for the screen; use -o FILE or a redirection "
                                            "(> FILE, | command)");
        return false;
    }
    if (ends.from_stdin && stdin_is_terminal()) {
        report_error("standard input", "is a terminal; give the data through a pipe or a redirection (< FILE)");
        return false;
    }
    // A block device or a socket is neither a file to replace nor a stream varq-cli writes through to.
    if (struct stat st{}; ends.redirect_to == target::file && ::stat(ends.output.c_str(), &st) == 0 &&
                          (S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))) {
        report_error(ends.output,
                     "is a block device or a socket, which -o does not write to; use -o - and a redirection");
        return false;
    }
    return true;
}

// The key is loaded and checked once, before any FILE is opened: a key that cannot be used fails the whole
// command with one line naming the key file, and gives nothing.
std::optional<command_key> load_command_key(const run_request& req, bool from_stdin) {
    const std::string& key_file = req.key_file;
    const std::string& passphrase_file = req.passphrase_file;
    command_key key;
    if (req.d == direction::decrypt && key_file.empty()) {
        key.ids = identity_keys::load(passphrase_file, from_stdin);
        return key.ids ? std::optional(std::move(key)) : std::nullopt;
    }
    try {
        if (req.d == direction::encrypt) {
            if (!req.recipient.empty()) {
                std::optional<named_key> named = load_named_recipient(req.recipient, {});
                if (!named) return std::nullopt;
                key.key = std::move(named->key);
            } else {
                key.key = load_public_key_file(key_file);
            }
            key.pub = check_public_key(key.key.get());
        } else if (held_key_file held = hold_key_file(key_file); const auto uri = token_handle_uri(held)) {
            key.token = open_token_key(*uri, key_file, passphrase_file, from_stdin);  // one login for every file
        } else {
            key.key = load_private_key_asking(held, key_passphrase(key_file, passphrase_file, from_stdin));
            if (key.key) warn_about_private_key(held);
        }
    } catch (const std::exception& e) {
        // Stopped at the question: the command ends by the signal, having said all there is to say.
        if (not_interrupted()) report_error(req.recipient.empty() ? key_file : req.recipient, e);
        return std::nullopt;
    }
    return key;
}

// -o PATH, checked before the key is loaded: it may not be a file the command reads, and an existing file
// is passed over with --skip-existing and replaced only with --force (a pipe or device there is written to,
// not replaced).
output_verdict check_named_output(const run_request& req, const run_ends& ends) {
    if (ends.output.empty()) return output_verdict::write;
    output_options out = req.out;
    if (ends.redirect_to == target::stream) out.force = true;
    return check_output(ends.output, req.reads_of(req.files.front()), out, true, nullptr);
}

// How the files of a batch ended, for its summary.
struct tally {
    std::size_t written = 0, skipped = 0, failed = 0;

    void count(file_result r) { ++(r == file_result::done ? written : r == file_result::skipped ? skipped : failed); }
};

// The one line that ends a batch, on standard error: what became of every FILE, those an interrupt left
// undone included, so that the user knows what a second run still has to do.
void report_summary(const tally& t, std::size_t files) {
    const std::size_t not_started = files - t.written - t.skipped - t.failed;
    std::cerr << program_name << ": " << t.written << " written, " << t.skipped << " skipped, " << t.failed
              << " failed, " << not_started << " not started" << std::endl;
}

// What the files of one run share while they are worked on.
struct run_state {
    const run_request& req;
    const run_ends& ends;
    const run_settings& run;
    key_prefetch* ahead;
    progress_bar& bar;
    engine_thread& thread;
};

// Checks files[index]'s output and does its work. After an interrupt, the file in turn says that it was
// interrupted, even one that a check would have passed over.
file_result run_file(const run_state& state, std::size_t index) {
    const std::string& file = state.req.files[index];
    if (!keep_going()) {
        state.bar.clear();
        report_error(file, "interrupted; nothing written");
        return file_result::interrupted;
    }
    const file_job job = state.ends.redirected
                             ? redirected_job(state.run, file, state.ends.redirect_to, state.ends.output)
                             : beside_job(state.run, file, state.ahead, index);
    if (!state.ends.redirected) {
        const output_verdict v = check_output(job.output, state.req.reads_of(file), state.req.out, false, &state.bar);
        if (v == output_verdict::refuse) return file_result::failed;
        if (v == output_verdict::skip) return file_result::skipped;
    }
    return process_file(job, state.req.out, state.bar, state.thread);
}

// Runs each FILE in turn, with one second thread and one progress line for them all, until one is
// interrupted; a batch then ends with its summary, on a terminal or after an interrupt. Returns the status
// the files give.
int run_jobs(const run_request& req, const run_ends& ends, const command_key& key, int interrupt_fd) {
    // One second thread for every file large enough to use one, rather than one per file.
    engine_thread thread;
    const run_settings run{req.d,         key.private_key(), key.pub ? &*key.pub : nullptr,
                           req.out.force, interrupt_fd,      key.ids.get()};
    progress_bar bar;
    bar.enabled = !req.out.quiet && stderr_is_terminal();
    if (run.ids) run.ids->before_asking = [&bar] { bar.clear(); };
    // Several files: one line for the whole batch, whose names pass too fast to read.
    const bool batch = req.files.size() > 1;
    if (batch && bar.enabled) start_batch(bar, req.files);
    // Decrypting several files: the next files' keys are unwrapped on the other processors meanwhile.
    std::optional<key_prefetch> ahead;
    const std::vector<private_key_ref> keys_ahead = run.ids ? run.ids->open_keys() : std::vector{run.key};
    if (req.d == direction::decrypt && !ends.redirected && batch && !keys_ahead.empty())
        ahead.emplace(keys_ahead, req.files, run.interrupt_fd, keep_going);
    const run_state state{req, ends, run, ahead ? &*ahead : nullptr, bar, thread};
    tally counts;
    for (std::size_t index = 0; index < req.files.size(); ++index) {
        if (batch && bar.enabled) bar.start_file(size_for_progress(req.files[index]));
        const file_result result = run_file(state, index);
        counts.count(result);
        if (batch && bar.enabled) bar.end_file();
        if (result == file_result::interrupted) break;
    }
    bar.clear();
    if (run.ids) run.ids->before_asking = nullptr;  // the bar goes with this scope
    if (batch && (!not_interrupted() || (stderr_is_terminal() && !req.out.quiet)))
        report_summary(counts, req.files.size());
    return counts.failed > 0 ? exit_failed : exit_ok;
}

int run_files(const run_request& req) {
    const run_ends ends = ends_of(req.files, req.out);
    if (!ends_allowed(req.d, ends)) return exit_failed;
    if (const output_verdict v = check_named_output(req, ends); v != output_verdict::write)
        return v == output_verdict::skip ? exit_ok : exit_failed;
    int status = exit_failed;
    {
        // A signal, at a passphrase or PIN question too, stops the work; the command ends by it only once the
        // key is let go, so that a token's session is logged out and closed and its module finalised.
        interrupt_guard guard;
        if (const std::optional<command_key> key = load_command_key(req, ends.from_stdin))
            status = run_jobs(req, ends, *key, guard.read_fd);
    }
    die_if_interrupted();
    return results_lost ? exit_failed : status;
}

}  // namespace

key_file_names in_folder_as_given(const key_file_names& written, const std::string& dir) {
    const std::string prefix = dir.empty() || dir.ends_with('/') ? dir : dir + "/";
    const auto file_name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    return {prefix + file_name(written.pri_filename), prefix + file_name(written.pub_filename)};
}

std::string current_folder() {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string(".") : here.string();
}

bool todays_names_free(const std::string& dir, bool force) {
    // The core refuses too; checking first lets the message name the file and the way out.
    if (const auto existing = force ? std::nullopt : existing_key_file(todays_key_file_names(dir))) {
        report_error(*existing,
                     "already exists; --force replaces today's key pair, after which files "
                     "encrypted for the old public key can no longer be decrypted");
        return false;
    }
    return true;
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

namespace {

int make_key_pair(const std::string& dir, bool force, const output_options& out, const key_options& keys) {
    try {
        if (!dir.empty()) make_folders(dir);
        if (!todays_names_free(dir, force)) return exit_failed;
        // The passphrase is settled before the slow key generation, and a failure writes nothing. Today's
        // names only name the key meanwhile: the pair is written under the date it is made on.
        held_passphrase pass;
        const std::string private_key_today = todays_key_file_names(dir).pri_filename;
        try {
            passphrase_for_new_key(keys, private_key_today, pass);
        } catch (const std::exception& e) {
            report_key_failure(private_key_today, e);
            return exit_failed;
        }
        // The current folder is handed over by its absolute path, so that an error names the folder itself
        // rather than "."; the printed paths stay as the user gave them.
        const key_file_names written =
            generate_key_files(dir.empty() ? current_folder() : dir, force, pass.view(), std::nullopt, keep_going);
        const key_file_names shown = in_folder_as_given(written, dir);
        if (!out.quiet) std::cout << shown_name(shown.pri_filename) << '\n' << shown_name(shown.pub_filename) << '\n';
        std::cout.flush();
        print_new_key_fingerprint(written.pub_filename, out);
        return exit_ok;
    } catch (const std::exception& e) {
        report_key_failure(dir.empty() ? current_folder() : dir, e);
        return exit_failed;
    }
}

}  // namespace

int run_keygen(const std::string& dir, bool force, const output_options& out, const key_options& keys) {
    // A signal removes what was being written, and never leaves a private key without its public key.
    interrupt_guard guard;
    const int status = make_key_pair(dir, force, out, keys);
    die_if_interrupted();
    return status;
}

int run_encrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& recipient) {
    return run_files({direction::encrypt,
                      key_file,
                      files,
                      out,
                      {},
                      recipient,
                      recipient.empty() ? std::vector<std::string>{} : stored_key_files(recipient)});
}

int run_decrypt(const std::string& key_file, const std::vector<std::string>& files, const output_options& out,
                const std::string& passphrase_file) {
    return run_files({direction::decrypt,
                      key_file,
                      files,
                      out,
                      passphrase_file,
                      {},
                      key_file.empty() ? stored_key_files() : std::vector<std::string>{}});
}

}  // namespace varq::cli
