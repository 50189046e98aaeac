// Standard input and standard output as the ends of an encryption or decryption, for pipelines; and the
// pipes and character devices that -o may name, written through the same way.
#pragma once

#include <varq/file_io.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varq::cli {

// Asked while waiting on a slow pipe and before each write; false abandons the work (a signal asked us to
// stop) by throwing `cancelled`.
using keep_going = std::function<bool()>;

bool stdin_is_terminal();
bool stdout_is_terminal();

// Standard input as an input of the core, with the number of bytes left in it when it is a regular file
// (a redirection), otherwise unknown_size. Throws error for a folder.
struct standard_input {
    input_file in;
    std::uint64_t size;
};
standard_input open_standard_input();

// Where data streams to, in order and with no way back: standard output, or an existing pipe (FIFO) or
// character device that -o names, which is written through as standard output is and never replaced.
// Move-only; closes what it opened.
struct stream_out {
    int fd = STDOUT_FILENO;
    std::string name;       // a path as the user gave it; empty for standard output
    int interrupt_fd = -1;  // not owned: readable once a signal asked us to stop (see input_file)

    stream_out() = default;
    stream_out(stream_out&& o) noexcept;
    stream_out& operator=(stream_out&&) = delete;
    stream_out(const stream_out&) = delete;
    ~stream_out();
};

// True when `path` names an existing pipe or character device, through any links: -o then writes to it
// as to standard output.
bool is_stream_path(const std::string& path);

// Opens the pipe or character device at `path` for writing, without waiting for a reader. Throws
// varq::error when a pipe has no reader, when it is a terminal, or when it is neither.
stream_out open_stream_path(const std::string& path);

// Writes all of `bytes` to `to`; throws error when it cannot (a closed pipe, a full disk).
void write_stream(const stream_out& to, std::string_view bytes, const keep_going& go_on);

// Decrypted content held back until the token has verified: an unnamed file (O_TMPFILE, mode 0600) in
// $TMPDIR (else /tmp), which the kernel removes however the process ends. Nothing of it reaches the
// stream before copy_to().
struct spool {
    std::string dir;
    int fd = -1;

    spool();  // throws error when the folder cannot hold an unnamed file
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;
    ~spool();

    void write(std::string_view bytes);
    // Copies everything held to `to`; nothing once `go_on` says stop.
    void copy_to(const stream_out& to, const keep_going& go_on);
};

}  // namespace varq::cli
