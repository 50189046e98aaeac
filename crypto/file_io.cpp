#include "file_io.h"

#include "ossl.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace varq {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw error(what + ": " + std::strerror(err));
}

constexpr std::size_t max_temp_base = 200;

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

input_file::input_file(input_file&& o) noexcept
    : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), size(o.size) {}

input_file& input_file::operator=(input_file&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        path = std::move(o.path);
        fd = std::exchange(o.fd, -1);
        size = o.size;
    }
    return *this;
}

input_file::~input_file() {
    if (fd >= 0) ::close(fd);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

input_file open_input(const std::string& path) {
    input_file in;
    in.path = path;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        int err = errno;
        if (err == ENOENT) throw error(quoted(path) + " does not exist");
        throw_errno("cannot open " + quoted(path), err);
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw_errno("cannot read " + quoted(path), errno);
    if (S_ISDIR(st.st_mode)) throw error(quoted(path) + " is a directory, not a file");
    if (!S_ISREG(st.st_mode)) throw error(quoted(path) + " is not a regular file");
    in.size = static_cast<std::uint64_t>(st.st_size);
    return in;
}

std::size_t read_some(input_file& in, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(in.fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read " + quoted(in.path), errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

atomic_output::atomic_output(std::string target, unsigned mode) : path(std::move(target)) {
    std::string dir = directory_of(path);
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name adds 18 bytes; cut the base so that a target name near the 255-byte limit on
    // names still gets a temporary file. The random suffix keeps the names apart.
    base.resize(std::min<std::size_t>(base.size(), max_temp_base));
    // A hidden name beside the target, so that the rename stays within one file system.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char rnd[6];
        if (RAND_bytes(rnd, sizeof rnd) != 1) throw_openssl("no random bytes for a temporary name");
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3],
                      rnd[4], rnd[5]);
        temp_path = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + base + ".tmp-" + suffix;
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return;
        if (errno != EEXIST) {
            int err = errno;
            temp_path.clear();
            if (err == ENOENT) throw error("cannot write " + quoted(path) + ": folder " + quoted(dir) + " does not exist");
            throw_errno("cannot write " + quoted(path), err);
        }
    }
    temp_path.clear();
    throw error("cannot write " + quoted(path) + ": no free temporary name");
}

atomic_output::~atomic_output() { discard(); }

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
    int fd_now = std::exchange(fd, -1);
    if (::close(fd_now) != 0) throw_errno("cannot write " + quoted(path), errno);
    int r = replace ? ::rename(temp_path.c_str(), path.c_str())
                    : ::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (r != 0) {
        int err = errno;
        if (err == EEXIST) throw error(quoted(path) + " already exists");
        if (err == EISDIR) throw error("cannot write " + quoted(path) + ": a folder of that name is in the way");
        throw_errno("cannot write " + quoted(path), err);
    }
    committed = true;
    temp_path.clear();
}

void atomic_output::discard() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!committed && !temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
}

}  // namespace varq
