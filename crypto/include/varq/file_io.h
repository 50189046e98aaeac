// Files as the core and its callers share them: an input opened once and checked, streams of bytes, and the
// checks an output passes (the output itself, which appears only when complete, is the core's: file_io_internal.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varq {

// The length of a stream that is only known once it has ended (a pipe): it is then read to the end.
inline constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

// A file's type in a few words ("a directory", "a pipe (FIFO)", "a device", "a socket"), for refusing what is
// not a regular file; `otherwise` for any other type.
const char* file_type_text(mode_t mode, const char* otherwise = "not a regular file");

// A size for messages: whole bytes below a kibibyte, the number then `byte_unit` ("512 bytes"); otherwise one
// decimal in the largest fitting unit ("1.2 MiB").
std::string size_text(double bytes, std::string_view byte_unit = "bytes");

// A speed, in size_text's units per second ("512 B/s", "12.5 MiB/s"), so that speeds and sizes read alike.
std::string speed_text(double bytes_per_second);

// Where streamed bytes go.
using byte_sink = std::function<void(std::string_view bytes)>;
// Where streamed bytes come from: fills `buf` with `n` bytes, fewer only at the end; returns how many.
using byte_source = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

// A file opened for reading. Move-only; closes on destruction.
struct input_file {
    std::string path;
    // The bytes to read from where it stood when opened to its end; unknown_size for a stream (a pipe),
    // whose length only its end tells.
    std::uint64_t size = 0;
    // Not owned: a descriptor that becomes readable when the caller wants the reading stopped (the read end
    // of a pipe that a signal handler writes to). A read that waits on a stalled pipe then gives up at once.
    int interrupt_fd = -1;

    input_file() = default;
    // Takes over `fd`, open for reading, as the input named `path` with `size` bytes to read (see above).
    input_file(std::string path, int fd, std::uint64_t size);
    input_file(input_file&& o) noexcept;
    input_file& operator=(input_file&& o) noexcept;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Throws error when `path` holds a NUL byte: the system would see only the part before it, which may name
// another file altogether. Every function here that takes a path checks it before opening anything.
void check_path(const std::string& path);

// Makes the folder `dir` and its missing parents, each new one with `mode` (the owner's alone by default);
// existing ones keep theirs. Throws error (kind cannot_write) naming the folder that could not be made.
void make_folders(const std::string& dir, unsigned mode = 0700);

// True when anything at all exists at `path` (a file, a directory, a dangling link does not count).
bool path_exists(const std::string& path);

// Opens a regular file for reading; throws error with a one-line reason (missing, a directory, no
// permission). Anything that is not a regular file (a FIFO, a device, a socket) is refused at once,
// without waiting for a writer.
input_file open_input(const std::string& path);

// Throws error when `output` names the file open as `input_fd` (same device and inode), whatever the
// names: through a hard link, a symbolic link or another spelling of the path. Nothing at `output` is fine.
// On a file system that ignores the case of names (FAT, exFAT, NTFS, often through FUSE, where each spelling
// may report an inode of its own) a spelling of the input's path that differs only in case is refused too.
void refuse_same_file(int input_fd, const std::string& input_name, const std::string& output);
inline void refuse_same_file(const input_file& in, const std::string& output) {
    refuse_same_file(in.fd(), in.path, output);
}
// The same for an output already open (standard output, say): refuses when both descriptors are one file.
void refuse_same_file(int input_fd, const std::string& input_name, int output_fd, const std::string& output_name);

// A file that a command reads: `shown` as its messages name it, `path` where it is; an empty path is
// standard input.
struct read_file {
    std::string shown;
    std::string path;
};

// The file of `reads` that `output` is, if any, found as refuse_same_file finds it, by device and inode
// through any link or by a spelling in other case. Only regular files and pipes count: reading /dev/null
// while writing it harms nothing. A read file that cannot be opened is none, and so is any at an output
// path that holds a NUL byte.
std::optional<read_file> read_file_at(const std::string& output, const std::vector<read_file>& reads);
// Throws error of kind same_file when `output` is one of `reads` (see read_file_at), naming that file.
void refuse_output_that_is_read(const std::string& output, const std::vector<read_file>& reads);

// Writes all of `bytes` to `fd`; a write cut short by a signal goes on. On a descriptor left non-blocking
// it waits for room, and wakes also when `interrupt_fd` (see input_file) becomes readable. `keep_going`,
// when given, is asked before each write; once it says no, the writing stops with `work_stopped` (kind
// interrupted). Returns 0 once everything is written, otherwise the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes, int interrupt_fd = -1,
                            const std::function<bool()>& keep_going = {});

// Throws `work_stopped` of kind interrupted: a signal asked the work to stop.
[[noreturn]] void throw_interrupted();

}  // namespace varq
