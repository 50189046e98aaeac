// The core's own helpers from file_io.cpp, for its other sources: not part of its interface.
#pragma once

#include <varq/file_io.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varq {

// Reads up to `n` bytes, fewer only at the end of the file; throws error on a read failure. Once
// `in.interrupt_fd` is readable it throws `work_stopped` (kind `interrupted`) instead, before reading more:
// also when the input has ended meanwhile, and also while waiting for a pipe that gives nothing.
std::size_t read_some(input_file& in, void* buf, std::size_t n);

// The bytes of `in` from where it stands to its end as opened; unknown_size when its size is.
std::uint64_t bytes_left(const input_file& in);

// Removes the file at `path`, if there is one, and makes the removal durable before returning.
void remove_durably(const std::string& path);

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
    // A file `target` names inside the folder open as `dir_fd`, reached without following any link anew.
    atomic_output(int dir_fd, std::string target, unsigned mode);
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
    void hold_folder(int dir_fd);
    bool open_unnamed_file(unsigned mode);  // false where the file system makes no unnamed files
    void open_hidden_file(unsigned mode);
    void check_target() const;
    void create_temp(unsigned mode);
    void publish_unnamed(bool replace);
    // Output bytes to write before the disk is asked to start on them.
    static constexpr std::uint64_t writeback_step = 16 << 20;
    void publish_hidden(bool replace);

    int fd_ = -1;
    std::uint64_t written_ = 0, writeback_from_ = 0;  // bytes written; where the next writeback starts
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
