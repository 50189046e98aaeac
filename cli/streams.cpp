#include "streams.h"

#include <varq/fernet.h>
#include <varq/ossl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace varq::cli {

namespace {

constexpr std::size_t copy_step = 1 << 17;

[[noreturn]] void cannot_write(const stream_out& to, int err) {
    const std::string to_whom = to.name.empty() ? "standard output" : "{path}";
    throw error::worded(error_kind::cannot_write, "cannot write to " + to_whom + ": " + std::strerror(err), to.name)
        .with_errno(err);
}

[[noreturn]] void interrupted() {
    cancelled stop("interrupted");
    stop.kind = error_kind::interrupted;
    throw stop;
}

// The end may have been left non-blocking by whoever opened it: wait until it takes more, or until a
// signal asks us to stop.
void wait_for_room(const stream_out& to) {
    pollfd p[2] = {{to.fd, POLLOUT, 0}, {to.interrupt_fd, POLLIN, 0}};
    ::poll(p, to.interrupt_fd >= 0 ? 2 : 1, -1);
}

void write_all(const stream_out& to, const char* p, std::size_t left, const keep_going& go_on) {
    while (left > 0) {
        if (!go_on()) interrupted();
        const ssize_t w = ::write(to.fd, p, left);
        if (w < 0) {
            if (errno == EAGAIN)
                wait_for_room(to);
            else if (errno != EINTR)
                cannot_write(to, errno);
            continue;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

std::string spool_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

standard_input open_standard_input() {
    standard_input s{input_file{}, unknown_size};
    s.in.path = "standard input";
    // A descriptor of its own, so that closing the input leaves file descriptor 0 alone.
    s.in.fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (s.in.fd < 0) throw error(std::string("cannot read standard input: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(s.in.fd, &st) != 0) throw error(std::string("cannot read standard input: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw error("standard input is a folder");
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(s.in.fd, 0, SEEK_CUR);
        s.size = at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
        s.in.size = s.size;
    }
    return s;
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
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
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
    write_all(to, bytes.data(), bytes.size(), go_on);
}

spool::spool() : dir(spool_folder()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw error::worded(error_kind::cannot_write,
                            std::string("cannot hold the decrypted data in {path} until it has verified: ") +
                                std::strerror(err) + " (set TMPDIR to a folder with room for it)",
                            dir)
            .with_errno(err);
    }
}

spool::~spool() {
    if (fd >= 0) ::close(fd);
}

void spool::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (err == ENOSPC || err == EDQUOT)
                throw error::worded(error_kind::no_room,
                                    "no room in {path} to hold the decrypted data until it has verified (set "
                                    "TMPDIR to a folder with room for it)",
                                    dir)
                    .with_errno(err);
            throw error::worded(error_kind::cannot_write,
                                std::string("cannot hold the decrypted data in {path}: ") + std::strerror(err), dir)
                .with_errno(err);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void spool::copy_to(const stream_out& to, const keep_going& go_on) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw error(std::string("cannot read back the decrypted data: ") + std::strerror(errno));
    // The kernel copies from the page cache when it can; plain reads and writes otherwise.
    for (;;) {
        if (!go_on()) interrupted();
        const ssize_t n = ::sendfile(to.fd, fd, nullptr, copy_step);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            wait_for_room(to);
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) break;
        cannot_write(to, errno);
    }
    secret_buffer buf(copy_step);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), copy_step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw error(std::string("cannot read back the decrypted data: ") + std::strerror(errno));
        if (n == 0) return;
        write_all(to, reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n), go_on);
    }
}

}  // namespace varq::cli
