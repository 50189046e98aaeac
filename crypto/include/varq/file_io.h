// Files as the core uses them: an input read in chunks, and an output that appears only when complete.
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

// True when anything at all exists at `path` (a file, a directory, a dangling link does not count).
bool path_exists(const std::string& path);

// Opens a regular file for reading; throws error with a one-line reason (missing, a directory, no
// permission). Anything that is not a regular file (a FIFO, a device, a socket) is refused at once,
// without waiting for a writer.
input_file open_input(const std::string& path);

// Reads up to `n` bytes, fewer only at the end of the file; throws error on a read failure. Once
// `in.interrupt_fd` is readable it throws `cancelled` (kind `interrupted`) instead, before reading more:
// also when the input has ended meanwhile, and also while waiting for a pipe that gives nothing.
std::size_t read_some(input_file& in, void* buf, std::size_t n);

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
// when given, is asked before each write; once it says no, the writing stops with `cancelled` (kind
// interrupted). Returns 0 once everything is written, otherwise the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes, int interrupt_fd = -1,
                            const std::function<bool()>& keep_going = {});

// Throws `cancelled` of kind interrupted: a signal asked the work to stop.
[[noreturn]] void throw_interrupted();

// An output that appears at `path` only by commit(), complete and flushed to disk.
// It is written to an unnamed file in the target's folder (O_TMPFILE), which the system removes by itself
// if the process dies, and given its name only when complete. Where the file system cannot make unnamed
// files, a hidden temporary file beside the target is used instead and removed on any failure (a kill
// leaves it behind, under its hidden name).
// Until commit() `path` is untouched. A `path` that holds anything but a regular file (a folder, a pipe, a
// device, a socket, or a symbolic link to one) is never replaced: it is refused with kind not_regular.
struct atomic_output {
    std::string path;
    std::string temp_path;  // only for the hidden temporary file of the fallback
    bool committed = false;

    // Creates the output with `mode` (0600 for secrets; otherwise the umask applies). With `source`,
    // refuses a `path` that is that input file itself (see refuse_same_file). Refuses at once a target
    // whose folder is missing, or that holds anything but a regular file.
    atomic_output(std::string target, unsigned mode, const input_file* source = nullptr);
    // Replaces the file `target` names inside the folder open as `dir_fd` (held since the file was read, so
    // that no link is followed anew), and only while that name still holds the file `expected`: the name
    // itself, not what a link put there names. Otherwise commit() refuses with kind cannot_write and
    // `changed` as its reason, having changed nothing.
    struct identity {
        std::uint64_t dev = 0, ino = 0;
        std::string changed;
    };
    atomic_output(int dir_fd, std::string target, unsigned mode, identity expected);
    atomic_output(const atomic_output&) = delete;
    atomic_output& operator=(const atomic_output&) = delete;
    ~atomic_output();

    // Throws error, naming both amounts, when the file system has less than `bytes` free for the output.
    // `exact` says whether `bytes` is the output's size or only an upper bound of it.
    void need_room(std::uint64_t bytes, bool exact = true);

    void write(std::string_view bytes);
    // Flushes to disk, gives the output its name, and flushes the folder. With replace false, fails if
    // something exists at `path` (kind exists); with replace true an existing regular file is replaced in
    // one step. Checks `path` again first (not the input, not a folder, pipe or device), as it may have
    // changed since the output was opened.
    void commit(bool replace = true);
    // Drops the output now (also done by the destructor).
    void discard() noexcept;

    // The output file, open for writing until commit() or discard().
    int fd() const { return fd_; }

private:
    void remember_source(const input_file& source);
    void open_folder();
    bool open_unnamed_file(unsigned mode);  // false where the file system makes no unnamed files
    void open_hidden_file(unsigned mode);
    void check_target() const;
    void create_temp(unsigned mode);
    void publish_unnamed(bool replace);
    void publish_hidden(bool replace);

    int fd_ = -1;
    int dir_fd_ = -1;
    std::string dir_;
    std::string base_;
    bool has_source_ = false;
    std::uint64_t source_dev_ = 0, source_ino_ = 0;
    std::string source_name_;
    bool has_expected_ = false;
    identity expected_;
};

}  // namespace varq
