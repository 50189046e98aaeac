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

[[noreturn]] void cannot_write_stdout(int err) {
    throw error(std::string("cannot write to standard output: ") + std::strerror(err));
}

[[noreturn]] void interrupted() { throw cancelled("interrupted"); }

// Standard output may have been left non-blocking by whoever opened it: wait until it takes more.
void wait_for_room() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    ::poll(&p, 1, -1);
}

void write_all(int fd, const char* p, std::size_t left, const keep_going& go_on) {
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EAGAIN)
                wait_for_room();
            else if (errno != EINTR)
                cannot_write_stdout(errno);
            if (!go_on()) interrupted();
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

void write_standard_output(std::string_view bytes, const keep_going& go_on) {
    write_all(STDOUT_FILENO, bytes.data(), bytes.size(), go_on);
}

spool::spool() : dir(spool_folder()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw error("cannot hold the decrypted data in " + quoted(dir) +
                    " until it has verified: " + std::strerror(errno) + " (set TMPDIR to a folder with room for it)");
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
                throw error("no room in " + quoted(dir) +
                            " to hold the decrypted data until it has verified (set "
                            "TMPDIR to a folder with room for it)");
            throw error("cannot hold the decrypted data in " + quoted(dir) + ": " + std::strerror(err));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void spool::copy_to_standard_output(const keep_going& go_on) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw error(std::string("cannot read back the decrypted data: ") + std::strerror(errno));
    // The kernel copies from the page cache when it can; plain reads and writes otherwise.
    for (;;) {
        const ssize_t n = ::sendfile(STDOUT_FILENO, fd, nullptr, copy_step);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR || errno == EAGAIN) {
            if (errno == EAGAIN) wait_for_room();
            if (!go_on()) interrupted();
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) break;
        cannot_write_stdout(errno);
    }
    secret_buffer buf(copy_step);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), copy_step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw error(std::string("cannot read back the decrypted data: ") + std::strerror(errno));
        if (n == 0) return;
        write_all(STDOUT_FILENO, reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n), go_on);
    }
}

}  // namespace varq::cli
