#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace varq::cli {

namespace {

[[noreturn]] void cannot_write(const stream_out& to, int err) {
    const std::string to_whom = to.name.empty() ? "standard output" : "{path}";
    throw error::worded(error_kind::cannot_write, "cannot write to " + to_whom + ": " + std::strerror(err), to.name)
        .with_errno(err);
}

std::string spool_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// This process's folders of descriptors (/proc/self/fd, /proc/thread-self/fd), held open while a path is
// compared with them so that their inode numbers stay the same meanwhile.
struct own_fd_folders {
    int fds[2] = {::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC),
                  ::open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    own_fd_folders() = default;
    own_fd_folders(const own_fd_folders&) = delete;
    own_fd_folders& operator=(const own_fd_folders&) = delete;
    ~own_fd_folders() {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    // True when the folder `dir` is one of them, whatever the name it is reached by.
    bool hold(const std::string& dir) const {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return false;
        for (const int fd : fds) {
            struct stat own {};
            if (fd >= 0 && ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
        }
        return false;
    }
};

// The number that `name` spells in decimal, if it spells one.
std::optional<int> descriptor_number(const std::string& name) {
    int n = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (err != std::errc() || end != name.data() + name.size() || name.empty() || n < 0) return std::nullopt;
    return n;
}

}  // namespace

std::optional<int> own_descriptor(const std::string& path) {
    const own_fd_folders own;
    std::string at = path;
    // Link by link, as the system follows them (it gives up after 40).
    for (int links = 0; links <= 40; ++links) {
        const std::size_t slash = at.rfind('/');
        const std::string dir = slash == std::string::npos ? "./" : at.substr(0, slash + 1);
        const std::string name = at.substr(slash == std::string::npos ? 0 : slash + 1);
        // A closed descriptor too: /dev/stdout with standard output closed is a dangling link, not a name
        // to make a file at.
        if (own.hold(dir)) return descriptor_number(name);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        at = target.front() == '/' ? target : dir + target;
    }
    return std::nullopt;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

input_file open_standard_input() {
    // A descriptor of its own, so that closing the input leaves file descriptor 0 alone.
    input_file in("standard input", ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), unknown_size);
    struct stat st {};
    if (in.fd() < 0 || ::fstat(in.fd(), &st) != 0) {
        const int err = errno;
        throw error(std::string("cannot read standard input: ") + std::strerror(err), error_kind::cannot_read)
            .with_path(in.path)
            .with_errno(err);
    }
    if (S_ISDIR(st.st_mode)) throw error("standard input is a folder", error_kind::not_regular).with_path(in.path);
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(in.fd(), 0, SEEK_CUR);
        in.size = at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    }
    return in;
}

stream_out::stream_out(stream_out&& o) noexcept
    : fd(std::exchange(o.fd, STDOUT_FILENO)), name(std::move(o.name)), interrupt_fd(o.interrupt_fd) {
    o.name.clear();
}

stream_out::~stream_out() {
    if (!name.empty() && fd >= 0) ::close(fd);
}

bool is_stream_path(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

stream_out open_stream_path(const std::string& path) {
    check_path(path);
    stream_out to;
    // Without O_NONBLOCK a pipe without a reader would keep us waiting, perhaps forever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO)
            throw error(error_kind::cannot_write, path, "is a pipe (FIFO) that nobody reads; start its reader first");
        throw error(error_kind::cannot_write, path, std::string("cannot be written: ") + std::strerror(err))
            .with_errno(err);
    }
    to.fd = fd;
    to.name = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        throw error(error_kind::cannot_write, path, "changed while it was opened; nothing written").with_errno(err);
    }
    if (!(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
        throw error(error_kind::not_regular, path, "changed while it was opened; nothing written");
    if (::isatty(fd) == 1)
        throw error(error_kind::cannot_write, path,
                    "is a terminal, and this data is not for the screen; -o must name a file");
    // Our own open file description: making it blocking again changes nothing for anyone else.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return to;
}

void write_stream(const stream_out& to, std::string_view bytes, const keep_going& go_on) {
    if (const int err = write_all(to.fd, bytes, to.interrupt_fd, go_on)) cannot_write(to, err);
}

spool::spool() : dir(spool_folder()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw error::worded(error_kind::cannot_write,
                            std::string("cannot hold the encrypted data in {path} until it has verified: ") +
                                std::strerror(err) + " (set TMPDIR to a folder with room for it)",
                            dir)
            .with_errno(err);
    }
}

spool::~spool() {
    if (fd >= 0) ::close(fd);
}

void spool::reserve(std::uint64_t bytes) {
    if (bytes == 0) return;
    // More than the folder has free is refused without asking for it: a file system may hand out blocks until
    // it is full before it says no, and meanwhile every other program on it would find the disk full.
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize > 0 && bytes / vfs.f_frsize >= vfs.f_bavail) cannot_hold(ENOSPC);
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
    // The size stays 0: only the blocks are set aside. A file system that cannot do so is written as it is.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 && errno != EOPNOTSUPP)
        cannot_hold(errno);
}

void spool::write(std::string_view bytes) {
    if (const int err = write_all(fd, bytes)) cannot_hold(err);
}

void spool::cannot_hold(int err) const {
    if (err == ENOSPC || err == EDQUOT)
        throw error::worded(error_kind::no_room,
                            "no room in {path} to hold the encrypted data until it has verified (set "
                            "TMPDIR to a folder with room for it)",
                            dir)
            .with_errno(err);
    throw error::worded(error_kind::cannot_write,
                        std::string("cannot hold the encrypted data in {path}: ") + std::strerror(err), dir)
        .with_errno(err);
}

std::size_t spool::read_back(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(read_at));
        const int err = errno;
        if (r < 0 && err == EINTR) continue;
        if (r < 0)
            throw error::worded(
                error_kind::cannot_read,
                std::string("cannot read back the encrypted data held in {path}: ") + std::strerror(err), dir)
                .with_errno(err);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
        read_at += static_cast<std::uint64_t>(r);
    }
    return got;
}

token_hold spool::hold() {
    return {[this](std::string_view bytes) { write(bytes); },
            [this](std::uint8_t* buf, std::size_t n) { return read_back(buf, n); }};
}

}  // namespace varq::cli
