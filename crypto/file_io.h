// Files as the core uses them: an input read in chunks, and an output that appears only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varq {

// A file opened for reading. Move-only; closes on destruction.
struct input_file {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;  // size when opened

    input_file() = default;
    input_file(input_file&& o) noexcept;
    input_file& operator=(input_file&& o) noexcept;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();
};

// True when anything at all exists at `path` (a file, a directory, a dangling link does not count).
bool path_exists(const std::string& path);

// Opens a regular file for reading; throws error with a one-line reason (missing, a directory, no permission).
input_file open_input(const std::string& path);

// Reads up to `n` bytes, fewer only at the end of the file; throws error on a read failure.
std::size_t read_some(input_file& in, void* buf, std::size_t n);

// An output written to a temporary file beside `path` and renamed onto `path` only by commit().
// Until then `path` is untouched; destroying an uncommitted output removes the temporary file.
struct atomic_output {
    std::string path;
    std::string temp_path;
    int fd = -1;
    bool committed = false;

    // Creates the temporary file with `mode` (0600 for secrets; otherwise the umask applies).
    atomic_output(std::string target, unsigned mode);
    atomic_output(const atomic_output&) = delete;
    atomic_output& operator=(const atomic_output&) = delete;
    ~atomic_output();

    void write(std::string_view bytes);
    // Flushes to disk and renames into place. With replace false, fails if something exists at `path`.
    void commit(bool replace = true);
    // Removes the temporary file now (also done by the destructor).
    void discard() noexcept;
};

}  // namespace varq
