// Standard input and standard output as the ends of an encryption or decryption, for pipelines; and the
// pipes and character devices that -o may name, written through the same way.
#pragma once

#include <varq/envelope.h>
#include <varq/file_io.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varq::cli {

// Asked while waiting on a slow pipe and before each write; false abandons the work (a signal asked us to
// stop) by throwing `work_stopped`.
using keep_going = std::function<bool()>;

bool stdin_is_terminal();
bool stdout_is_terminal();

// Standard input as an input of the core: its size is the number of bytes left in it when it is a regular
// file (a redirection), otherwise unknown_size. Throws error for a folder.
input_file open_standard_input();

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

// The descriptor of this process that `path` leads to through its links (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, or a link to one of them), if any. Such a path names a descriptor, not a file: -o writes
// to it as to standard output, and never replaces the link.
std::optional<int> own_descriptor(const std::string& path);

// Opens the pipe or character device at `path` for writing, without waiting for a reader. Throws
// varq::error when a pipe has no reader, when it is a terminal, or when it is neither.
stream_out open_stream_path(const std::string& path);

// Writes all of `bytes` to `to`; throws error when it cannot (a closed pipe, a full disk).
void write_stream(const stream_out& to, std::string_view bytes, const keep_going& go_on);

// The encrypted data held back until it has verified, so that nothing decrypted ever reaches the disk on
// the way to a stream: an unnamed file (O_TMPFILE, mode 0600) in $TMPDIR (else /tmp), which the kernel
// removes however the process ends. It needs room for the token, about 4/3 of the content.
struct spool {
    std::string dir;
    int fd = -1;
    std::uint64_t read_at = 0;  // how far read_back() has read

    spool();  // throws error when the folder cannot hold an unnamed file
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;
    ~spool();

    // Sets aside room for `bytes` at once, where the file system can; throws error (no_room) when it has
    // not that much.
    void reserve(std::uint64_t bytes);
    void write(std::string_view bytes);
    // Reads what was written, from the first byte on; fewer than `n` bytes only at the end.
    std::size_t read_back(std::uint8_t* buf, std::size_t n);
    // write() and read_back() as the core takes them; refers to this spool, which must outlive it.
    token_hold hold();

private:
    [[noreturn]] void cannot_hold(int err) const;  // throws the error for a failed write or reserve
};

}  // namespace varq::cli
