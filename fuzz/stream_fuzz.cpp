// Fuzz target: decrypting a stream of unknown length (a pipe), as `decrypt_to_path` does for standard input.
//
// The input gives the stream and how its bytes reach the reader. Layout:
//   flags (1)         bit 0: the rest after the schedule is content, which the target encrypts itself;
//                     otherwise it is a stream (bit 1: a whole encrypted file; otherwise a token, behind the
//                     wrapped key of a fixed symmetric key)
//                     bits 2-3, with content: also try the stream 0 whole, 1 cut short, 2 with one byte
//                     changed, 3 both
//                     bit 4: the engine check runs pipelined (a second thread)
//   step (2)          token characters per step for the engine check (0: the engine's own size)
//   pieces (1)        how many writes of the schedule follow (at most 32); what is left comes in one more
//   lengths (2 each)  the bytes of each write; the reader sees each write as one short read
//   where (2), what (1)   with content only: where to cut or change the stream, and how to change that byte
//   the rest          content, a token, or a whole encrypted file
// Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes;
//  - the output is released only when the whole token verified: on any failure the folder holds nothing,
//    neither the output nor a temporary file;
//  - what is released equals the in-memory decryption of the same bytes, and the stream fails exactly when
//    that does; the engine itself, told no length and fed in steps of the input's choosing, agrees as well;
//  - a cut or altered stream releases nothing;
//  - no input takes more than a second of CPU time.
#include <varq/envelope.h>
#include <varq/fernet.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "envelope_internal.h"
#include "fernet_engine.h"
#include "fuzz_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace varq;

constexpr std::string_view fixed_key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::size_t max_pieces = 32;
// CPU time one input may take, all threads together; inputs take milliseconds.
constexpr double max_cpu_seconds = 1.0;

struct fixture {
    fuzz::scratch_dir dir;
    pkey_ptr key = load_private_key_file(VARQ_FUZZ_PRIVATE_KEY);
    std::string wrapped = wrap_key(check_public_key(key.get()), fixed_key);
    std::string output = dir.file("out.clear");
};

fixture& state() {
    static fixture f;
    return f;
}

using fuzz::reader;

// Sleeps a little while waiting on the reader: spinning would only take the processor from it.
void pause_briefly() {
    timespec t{0, 20'000};
    ::nanosleep(&t, nullptr);
}

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Writes `stream` into a pipe in the given pieces, each only once the reader has taken all of the one before,
// so that each reaches the reader as a read of its own; then closes the pipe (the end of input).
struct pipe_writer {
    int read_fd = -1;
    int write_fd = -1;
    int peek_fd = -1;  // the writer's own copy of the read end, to see whether the reader has taken a piece
    std::atomic<bool> reader_done{false};
    std::thread thread;

    pipe_writer(std::string_view stream, const std::vector<std::size_t>& pieces) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_fd = fds[0];
        write_fd = fds[1];
        peek_fd = ::fcntl(read_fd, F_DUPFD_CLOEXEC, 3);
        if (peek_fd < 0 || ::fcntl(write_fd, F_SETFL, O_NONBLOCK) != 0) std::abort();
        thread = std::thread([this, stream, pieces] { run(stream, pieces); });
    }
    ~pipe_writer() {
        reader_done = true;
        thread.join();
        ::close(peek_fd);
    }

    void run(std::string_view stream, const std::vector<std::size_t>& pieces) {
        for (std::size_t i = 0; i <= pieces.size() && !stream.empty() && !reader_done; ++i) {
            std::string_view piece = stream.substr(0, i < pieces.size() ? pieces[i] : stream.size());
            stream.remove_prefix(piece.size());
            while (!piece.empty() && !reader_done) {
                const ssize_t w = ::write(write_fd, piece.data(), piece.size());
                if (w > 0)
                    piece.remove_prefix(static_cast<std::size_t>(w));
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    std::abort();
                else
                    pause_briefly();
            }
            int waiting = 0;
            while (!reader_done && ::ioctl(peek_fd, FIONREAD, &waiting) == 0 && waiting > 0) pause_briefly();
        }
        ::close(write_fd);
    }
};

// The in-memory decryption of a whole stream: unwrap, then verify and decrypt the token.
std::optional<std::string> in_memory(std::string_view stream, bool whole_file) {
    try {
        fixture& f = state();
        if (stream.size() < wrapped_key_size) return std::nullopt;
        secret_string sem_key =
            whole_file ? decrypt_file(f.key.get(), stream.substr(0, wrapped_key_size)) : secret_string(fixed_key);
        wipe_secret_on_exit wipe{sem_key};
        return fernet_decrypt(sem_key, stream.substr(wrapped_key_size));
    } catch (const error&) {
        return std::nullopt;
    }
}

// Decrypts `stream` from a pipe into the output; returns what was released, if anything was.
std::optional<std::string> through_pipe(std::string_view stream, const std::vector<std::size_t>& pieces) {
    fixture& f = state();
    bool decrypted = false;
    {
        pipe_writer writer(stream, pieces);
        input_file in("standard input", writer.read_fd, unknown_size);
        hooks quiet{[](std::string_view) {}, {}};
        try {
            decrypt_to_path(f.key.get(), in, f.output, quiet);
            decrypted = true;
        } catch (const error&) {}
        writer.reader_done = true;
    }  // the input closes its end first; the writer then stops
    if (!decrypted) {
        FUZZ_CHECK(fuzz::list_names(f.dir.path).empty());
        return std::nullopt;
    }
    FUZZ_CHECK(fuzz::list_names(f.dir.path) == std::vector<std::string>{"out.clear"});
    std::string out = fuzz::read_whole(f.output);
    ::unlink(f.output.c_str());
    return out;
}

// The engine alone, told no length, in steps of `step` characters; the content it passed on if it verified.
std::optional<std::string> through_engine(std::string_view token, std::size_t step, bool pipelined) {
    std::string content;
    try {
        engine_options options;
        options.chunk = step;
        options.pipelined = pipelined;
        fernet_decrypt_stream(
            fixed_key, memory_source{token}, unknown_size, [&](std::string_view b) { content.append(b); }, {}, options);
        return content;
    } catch (const error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    state();
    return 0;
}

namespace {

void run_one(const std::uint8_t* data, std::size_t size) {
    fixture& f = state();
    reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const auto flags = static_cast<unsigned>(in.number(1));
    const auto step = static_cast<std::size_t>(in.number(2));
    const bool pipelined = (flags & 0x10) != 0;
    std::vector<std::size_t> pieces(std::min<std::size_t>(in.number(1), max_pieces));
    for (auto& p : pieces) p = static_cast<std::size_t>(in.number(2));

    if ((flags & 1) == 0) {
        const bool whole_file = (flags & 2) != 0;
        const std::string stream = whole_file ? std::string(in.rest) : f.wrapped + std::string(in.rest);
        const std::optional<std::string> expected = in_memory(stream, whole_file);
        FUZZ_CHECK(through_pipe(stream, pieces) == expected);
        if (!whole_file) FUZZ_CHECK(through_engine(in.rest, step, pipelined) == expected);
        return;
    }

    const auto where = static_cast<std::size_t>(in.number(2));
    const auto what = static_cast<unsigned char>(in.number(1) | 1);  // never 0: the byte always changes
    const std::string_view content = in.rest;
    static const iv_bytes iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string token = fernet_encrypt(fixed_key, content, iv, 499162800);
    const std::string stream = f.wrapped + token;
    FUZZ_CHECK(through_pipe(stream, pieces) == std::string(content));
    FUZZ_CHECK(through_engine(token, step, pipelined) == std::string(content));

    if (flags & 4) {
        const std::size_t cut = where % stream.size();
        FUZZ_CHECK(!through_pipe(std::string_view(stream).substr(0, cut), pieces));
        if (cut > wrapped_key_size)
            FUZZ_CHECK(!through_engine(token.substr(0, cut - wrapped_key_size), step, pipelined));
    }
    if (flags & 8) {
        std::string altered = stream;
        const std::size_t at = where % altered.size();
        altered[at] = static_cast<char>(altered[at] ^ what);
        FUZZ_CHECK(!through_pipe(altered, pieces));
        if (at >= wrapped_key_size)
            FUZZ_CHECK(!through_engine(std::string_view(altered).substr(wrapped_key_size), step, pipelined));
    }
}

// The CPU time one run of the input takes, all threads together.
double timed_run(const std::uint8_t* data, std::size_t size) {
    const double start = process_cpu_seconds();
    run_one(data, size);
    return process_cpu_seconds() - start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A slow input is a finding. CPU time, unlike libFuzzer's -timeout, hardly grows with the machine's load,
    // but it is not free of noise (a virtual processor taken away mid-run is charged too): an input over the
    // limit runs once more, and the faster time counts.
    double used = timed_run(data, size);
    if (used > max_cpu_seconds) used = std::min(used, timed_run(data, size));
    if (used > max_cpu_seconds) std::fprintf(stderr, "one input took %.2f s of CPU time, twice\n", used);
    FUZZ_CHECK(used <= max_cpu_seconds);
    return 0;
}
