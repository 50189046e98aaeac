#include <varq/file_io.h>

#include <varq/ossl.h>

#include <openssl/rand.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace varq {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) { throw error(what + ": " + std::strerror(err)); }

constexpr std::size_t max_temp_base = 200;

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside `base` for a temporary file: the base cut so that a target name near the 255-byte
// limit on names still gets one, and a random suffix that keeps the names apart.
std::string hidden_name(const std::string& base) {
    unsigned char rnd[6];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw_openssl("no random bytes for a temporary name");
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
    return "." + base.substr(0, std::min(base.size(), max_temp_base)) + ".tmp-" + suffix;
}

// The file's type in a few words, for refusing what is not a regular file.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Sizes for messages: whole bytes below a kibibyte, otherwise one decimal in the largest fitting unit.
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    int u = -1;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

[[noreturn]] void throw_publish_error(const std::string& path, int err) {
    if (err == EEXIST) throw error(path, "already exists");
    if (err == EISDIR) throw error("cannot write " + quoted(path) + ": a folder of that name is in the way");
    throw_errno("cannot write " + quoted(path), err);
}

void fsync_folder(int dir_fd) {
    // Best effort: the output is already in place, and some file systems cannot sync a folder.
    if (dir_fd >= 0) (void)::fsync(dir_fd);
}

}  // namespace

input_file::input_file(input_file&& o) noexcept
    : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), size(o.size), interrupt_fd(o.interrupt_fd) {}

input_file& input_file::operator=(input_file&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        path = std::move(o.path);
        fd = std::exchange(o.fd, -1);
        size = o.size;
        interrupt_fd = o.interrupt_fd;
    }
    return *this;
}

input_file::~input_file() {
    if (fd >= 0) ::close(fd);
}

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw error("the path " + quoted(path) + " holds a NUL byte, which no file name can hold");
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

input_file open_input(const std::string& path) {
    check_path(path);
    input_file in;
    in.path = path;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps forever; with it the type can be
    // checked first. A socket cannot be opened at all (ENXIO).
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in.fd < 0) {
        int err = errno;
        if (err == ENOENT) throw error(path, "does not exist");
        if (err == ENXIO) throw error(path, "is not a regular file");
        throw_errno("cannot open " + quoted(path), err);
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw_errno("cannot read " + quoted(path), errno);
    if (S_ISDIR(st.st_mode)) throw error(path, "is a directory, not a file");
    if (!S_ISREG(st.st_mode)) throw error(path, std::string("is ") + kind_of(st.st_mode) + ", not a regular file");
    int flags = ::fcntl(in.fd, F_GETFL);
    if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw_errno("cannot read " + quoted(path), errno);
    in.size = static_cast<std::uint64_t>(st.st_size);
    return in;
}

namespace {

// Waits until `in` has something to read (data, its end or an error), which a regular file always has.
// Throws `cancelled` once the interrupt descriptor is readable, even when the input is readable too.
void wait_for_input(const input_file& in) {
    pollfd p[2] = {{in.fd, POLLIN, 0}, {in.interrupt_fd, POLLIN, 0}};
    const nfds_t count = in.interrupt_fd >= 0 ? 2 : 1;
    int r = 0;
    do {
        r = ::poll(p, count, -1);
    } while (r < 0 && errno == EINTR);
    if (count == 2 && p[1].revents != 0) {
        cancelled stop("interrupted");
        stop.kind = error_kind::interrupted;
        throw stop;
    }
}

}  // namespace

std::size_t read_some(input_file& in, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        // Asked before every read, so that a stop that came while the last read returned is not missed.
        if (in.interrupt_fd >= 0) wait_for_input(in);
        ssize_t r = ::read(in.fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A pipe someone left non-blocking: wait for it rather than fail.
            if (errno == EAGAIN) {
                wait_for_input(in);
                continue;
            }
            throw_errno("cannot read " + quoted(in.path), errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

namespace {

error same_file_error(const std::string& output, const std::string& input_name) {
    error e(error_kind::same_file, "",
            "cannot write " + quoted(output) + ": it is the file being read (" + quoted(input_name) + ")");
    e.path = output;
    e.other_path = input_name;
    return e;
}

}  // namespace

void refuse_same_file(int input_fd, const std::string& input_name, const std::string& output) {
    check_path(output);
    struct stat in {
    }, out{};
    if (::fstat(input_fd, &in) != 0) return;
    if (::stat(output.c_str(), &out) != 0) return;  // nothing there (or nothing reachable): not the input
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) throw same_file_error(output, input_name);
}

void refuse_same_file(int input_fd, const std::string& input_name, int output_fd, const std::string& output_name) {
    struct stat in {
    }, out{};
    if (::fstat(input_fd, &in) != 0 || ::fstat(output_fd, &out) != 0) return;
    // Only a regular file can be overwritten while it is read; /dev/null in and out is fine.
    if (S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        throw same_file_error(output_name, input_name);
}

void remove_durably(const std::string& path) {
    check_path(path);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw_errno("cannot remove " + quoted(path), errno);
    }
    int dir_fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync_folder(dir_fd);
        ::close(dir_fd);
    }
}

atomic_output::atomic_output(std::string target, unsigned mode, const input_file* source)
    : path(std::move(target)), dir_(directory_of(path)), base_(base_of(path)) {
    check_path(path);
    if (source != nullptr) {
        refuse_same_file(*source, path);
        struct stat st {};
        if (::fstat(source->fd, &st) == 0) {
            has_source_ = true;
            source_dev_ = st.st_dev;
            source_ino_ = st.st_ino;
            source_name_ = source->path;
        }
    }
    if (base_.empty() || base_ == "." || base_ == "..")
        throw error("cannot write " + quoted(path) + ": a folder of that name is in the way");

    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        int err = errno;
        if (err == ENOENT) throw error("cannot write " + quoted(path) + ": folder " + quoted(dir_) + " does not exist");
        throw_errno("cannot write " + quoted(path), err);
    }
    struct stat st {};
    if (::fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        discard();
        throw error("cannot write " + quoted(path) + ": a folder of that name is in the way");
    }
    if (long name_max = ::fpathconf(dir_fd_, _PC_NAME_MAX);
        name_max > 0 && base_.size() > static_cast<std::size_t>(name_max)) {
        discard();
        throw_errno("cannot write " + quoted(path), ENAMETOOLONG);
    }

    // An unnamed file in the target's folder: a killed process leaves nothing behind.
    fd = ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        // It is named later through /proc (linkat with AT_EMPTY_PATH needs a capability); without /proc
        // it could never be named, so the fallback is used.
        if (::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) return;
        ::close(std::exchange(fd, -1));
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        int err = errno;
        discard();
        throw_errno("cannot write " + quoted(path), err);
    }

    // The fallback: a hidden named file beside the target, removed on any failure.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = hidden_name(base_);
        fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) {
            temp_path = name;
            return;
        }
        if (errno != EEXIST) {
            int err = errno;
            discard();
            throw_errno("cannot write " + quoted(path), err);
        }
    }
    discard();
    throw error("cannot write " + quoted(path) + ": no free temporary name");
}

atomic_output::~atomic_output() { discard(); }

void atomic_output::need_room(std::uint64_t bytes, bool exact) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return;  // no answer: the writes themselves will tell
    // Blocks kept back for the superuser count only for the superuser.
    std::uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t free = blocks > UINT64_MAX / std::max<std::uint64_t>(unit, 1) ? UINT64_MAX : blocks * unit;
    if (bytes <= free) return;
    throw error("not enough room for " + quoted(path) + ": it needs " + (exact ? "" : "up to ") + size_text(bytes) +
                " and the folder " + quoted(dir_) + " has " + size_text(free) + " free");
}

void atomic_output::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + quoted(path), errno);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void atomic_output::commit(bool replace) {
    if (::fsync(fd) != 0) throw_errno("cannot write " + quoted(path), errno);
    if (has_source_) {
        struct stat st {};
        if (::fstatat(dir_fd_, base_.c_str(), &st, 0) == 0 && st.st_dev == source_dev_ && st.st_ino == source_ino_)
            throw error("cannot write " + quoted(path) + ": it is the file being read (" + quoted(source_name_) + ")");
    }
    auto fail = [&](int err) { throw_publish_error(path, err); };

    if (temp_path.empty()) {
        // The unnamed file gets a name only now, complete. linkat never replaces, which is what
        // "refuse if it exists" needs; a replacement is linked under a hidden name first and renamed over
        // the target, so the target is never without a complete file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (!replace) {
            if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, base_.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(errno);
        } else {
            std::string hidden;
            for (int attempt = 0;; ++attempt) {
                hidden = hidden_name(base_);
                if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
                if (errno != EEXIST || attempt == 15) fail(errno == EEXIST ? EAGAIN : errno);
            }
            if (::renameat(dir_fd_, hidden.c_str(), dir_fd_, base_.c_str()) != 0) {
                int err = errno;
                ::unlinkat(dir_fd_, hidden.c_str(), 0);
                fail(err);
            }
        }
        ::close(std::exchange(fd, -1));
    } else {
        int fd_now = std::exchange(fd, -1);
        if (::close(fd_now) != 0) throw_errno("cannot write " + quoted(path), errno);
        int r = 0;
        if (replace) {
            r = ::renameat(dir_fd_, temp_path.c_str(), dir_fd_, base_.c_str());
        } else {
            r = ::renameat2(dir_fd_, temp_path.c_str(), dir_fd_, base_.c_str(), RENAME_NOREPLACE);
            // File systems without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
            if (r != 0 && errno == EINVAL) {
                r = ::linkat(dir_fd_, temp_path.c_str(), dir_fd_, base_.c_str(), 0);
                if (r == 0) ::unlinkat(dir_fd_, temp_path.c_str(), 0);
            }
        }
        if (r != 0) fail(errno);
        temp_path.clear();
    }
    committed = true;
    fsync_folder(dir_fd_);
    ::close(std::exchange(dir_fd_, -1));
}

void atomic_output::discard() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!committed && !temp_path.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_path.c_str(), 0);
    temp_path.clear();
    if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

}  // namespace varq
