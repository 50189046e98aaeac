#include <varq/file_io.h>

#include <varq/ossl.h>
#include "file_io_internal.h"
#include "ossl_internal.h"

#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wctype.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace varq {

namespace {

// "<verb> 'PATH': <the system's reason>", of kind `k`, with the path and errno as data.
[[noreturn]] void throw_errno(error_kind k, std::string_view verb, const std::string& path, int err) {
    throw error::worded(k, std::string(verb) + " {path}: " + std::strerror(err), path).with_errno(err);
}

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

// A write, create or publish the system refused; a full file system or quota is kind no_room.
[[noreturn]] void throw_cannot_write(const std::string& path, int err) {
    throw_errno(err == ENOSPC || err == EDQUOT ? error_kind::no_room : error_kind::cannot_write, "cannot write", path,
                err);
}

[[noreturn]] void throw_folder_in_the_way(const std::string& path) {
    throw error::worded(error_kind::not_regular, "cannot write {path}: a folder of that name is in the way", path);
}

[[noreturn]] void throw_publish_error(const std::string& path, int err) {
    if (err == EEXIST) throw error(error_kind::exists, path, "already exists").with_errno(err);
    if (err == EISDIR) throw_folder_in_the_way(path);
    throw_cannot_write(path, err);
}

void fsync_folder(int dir_fd) {
    // Best effort: the output is already in place, and some file systems cannot sync a folder.
    if (dir_fd >= 0) (void)::fsync(dir_fd);
}

// Switches for the tests, compiled in only when the build is configured with VARQ_TEST_SWITCHES (the
// development and sanitizer builds; never a release build or a package). Each acts only while its
// environment variable is set and not empty:
//   VARQ_TEST_NO_TMPFILE          the file system makes no unnamed files (O_TMPFILE), has no RENAME_NOREPLACE
//                                 and no hard links, as exFAT through FUSE: the fallback publishing is taken
//   VARQ_TEST_STOP_BEFORE_RENAME  the process stops itself (SIGSTOP) just before an output is renamed into
//                                 place, so that a test can kill it, or change the folder, at that moment
//   VARQ_TEST_CASE_FOLDING        every folder is taken to ignore the case of names, as FAT and exFAT do: two
//                                 spellings of one path that differ only in case name one file
//   VARQ_TEST_PUBLISH_LOG=FILE    each step that creates, links or renames an output is added to FILE as a
//                                 line "call NAME: ok" or "call NAME: <the system's reason>"
//   VARQ_TEST_KEY_ITERATIONS=N    varq protects a private key with N iterations of PBKDF2 (crypto/keys.cpp)
#ifdef VARQ_TEST_SWITCHES
bool test_switch(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Notes a step and its result; errno is kept as the step left it.
int noted(const char* call, const std::string& name, int result) {
    const char* log = std::getenv("VARQ_TEST_PUBLISH_LOG");
    if (log == nullptr || *log == '\0') return result;
    const int err = errno;
    const std::string line = std::string(call) + " " + name + ": " + (result >= 0 ? "ok" : std::strerror(err)) + "\n";
    int log_fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
        (void)!::write(log_fd, line.data(), line.size());
        ::close(log_fd);
    }
    errno = err;
    return result;
}

bool no_tmpfile() { return test_switch("VARQ_TEST_NO_TMPFILE"); }
bool case_folding() { return test_switch("VARQ_TEST_CASE_FOLDING"); }

void stop_before_rename() {
    if (test_switch("VARQ_TEST_STOP_BEFORE_RENAME")) ::raise(SIGSTOP);
}

// A failure that a file system without unnamed files, RENAME_NOREPLACE or hard links would give.
int unavailable(int err) {
    errno = err;
    return -1;
}
#else
constexpr int noted(const char*, const std::string&, int result) { return result; }
constexpr bool no_tmpfile() { return false; }
constexpr bool case_folding() { return false; }
constexpr void stop_before_rename() {}
constexpr int unavailable(int) { return -1; }
#endif

// The system calls that publish an output, as the tests can see and switch them.
int open_unnamed(int dir_fd, unsigned mode) {
    if (no_tmpfile()) return noted("open O_TMPFILE", ".", unavailable(EOPNOTSUPP));
    return noted("open O_TMPFILE", ".",
                 ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
}

int create_exclusive(int dir_fd, const std::string& name, int flags, unsigned mode) {
    return noted(
        "create", name,
        ::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

int link_named(int from_dir, const std::string& from, int to_dir, const std::string& to, int flags) {
    if (no_tmpfile()) return noted("linkat", to, unavailable(EPERM));
    return noted("linkat", to, ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), flags));
}

int rename_over(int dir_fd, const std::string& from, const std::string& to) {
    return noted("renameat", from + " " + to, ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()));
}

int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (no_tmpfile()) return noted("renameat2", from + " " + to, unavailable(EINVAL));
    return noted("renameat2", from + " " + to, ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE));
}

}  // namespace

const char* file_type_text(mode_t mode, const char* otherwise) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return otherwise;
}

std::string size_text(double bytes, std::string_view byte_unit) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f %.*s", bytes, static_cast<int>(byte_unit.size()), byte_unit.data());
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = -1;
    while (bytes >= 1024 && u < 5) {
        bytes /= 1024;
        ++u;
    }
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[u]);
    return text;
}

std::string speed_text(double bytes_per_second) { return size_text(bytes_per_second, "B") + "/s"; }

input_file::input_file(std::string name, int fd, std::uint64_t bytes) : path(std::move(name)), size(bytes), fd_(fd) {}

input_file::input_file(input_file&& o) noexcept
    : path(std::move(o.path)), size(o.size), interrupt_fd(o.interrupt_fd), fd_(std::exchange(o.fd_, -1)) {}

input_file& input_file::operator=(input_file&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        path = std::move(o.path);
        fd_ = std::exchange(o.fd_, -1);
        size = o.size;
        interrupt_fd = o.interrupt_fd;
    }
    return *this;
}

input_file::~input_file() {
    if (fd_ >= 0) ::close(fd_);
}

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw error::worded(error_kind::bad_name, "the path {path} holds a NUL byte, which no file name can hold",
                            path);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

input_file open_input(const std::string& path) {
    check_path(path);
    // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps forever; with it the type can be
    // checked first. A socket cannot be opened at all (ENXIO).
    input_file in(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), 0);
    if (in.fd() < 0) {
        int err = errno;
        if (err == ENOENT) throw error(error_kind::not_found, path, "does not exist").with_errno(err);
        if (err == ENXIO) throw error(error_kind::not_regular, path, "is not a regular file").with_errno(err);
        throw_errno(error_kind::cannot_read, "cannot open", path, err);
    }
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0) throw_errno(error_kind::cannot_read, "cannot read", path, errno);
    if (S_ISDIR(st.st_mode)) throw error(error_kind::not_regular, path, "is a directory, not a file");
    if (!S_ISREG(st.st_mode))
        throw error(error_kind::not_regular, path,
                    std::string("is ") + file_type_text(st.st_mode) + ", not a regular file");
    int flags = ::fcntl(in.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(in.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw_errno(error_kind::cannot_read, "cannot read", path, errno);
    in.size = static_cast<std::uint64_t>(st.st_size);
    return in;
}

void throw_interrupted() { throw work_stopped("interrupted", error_kind::interrupted); }

namespace {

// Waits until `fd` is ready for `events` (or has failed), however long that takes; throws `work_stopped` once
// `interrupt_fd` is readable, even when `fd` is ready too.
void wait_for(int fd, short events, int interrupt_fd) {
    pollfd p[2] = {{fd, events, 0}, {interrupt_fd, POLLIN, 0}};
    const nfds_t count = interrupt_fd >= 0 ? 2 : 1;
    int r = 0;
    do {
        r = ::poll(p, count, -1);
    } while (r < 0 && errno == EINTR);
    if (count == 2 && p[1].revents != 0) throw_interrupted();
}

// Waits until `in` has something to read (data, its end or an error), which a regular file always has.
// Throws `work_stopped` once the interrupt descriptor is readable, even when the input is readable too.
void wait_for_input(const input_file& in) { wait_for(in.fd(), POLLIN, in.interrupt_fd); }

}  // namespace

std::size_t read_some(input_file& in, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        // Asked before every read, so that a stop that came while the last read returned is not missed.
        if (in.interrupt_fd >= 0) wait_for_input(in);
        ssize_t r = ::read(in.fd(), p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A pipe someone left non-blocking: wait for it rather than fail.
            if (errno == EAGAIN) {
                wait_for_input(in);
                continue;
            }
            throw_errno(error_kind::cannot_read, "cannot read", in.path, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::uint64_t bytes_left(const input_file& in) {
    if (in.size == unknown_size) return unknown_size;
    const off_t at = ::lseek(in.fd(), 0, SEEK_CUR);
    return at < 0 || static_cast<std::uint64_t>(at) > in.size ? 0 : in.size - static_cast<std::uint64_t>(at);
}

int write_all(int fd, std::string_view bytes, int interrupt_fd, const std::function<bool()>& keep_going) {
    while (!bytes.empty()) {
        if (keep_going && !keep_going()) throw_interrupted();
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EAGAIN)
                wait_for(fd, POLLOUT, interrupt_fd);
            else if (errno != EINTR)
                return errno;
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

namespace {

error same_file_error(const std::string& output, const std::string& input_name) {
    return error::worded(error_kind::same_file, "cannot write {path}: it is the file being read ({other})", output,
                         input_name);
}

// The characters of a name as UTF-8 gives them, each in one case; a byte that is no UTF-8 stays itself.
std::vector<wint_t> folded(std::string_view name, locale_t loc) {
    std::vector<wint_t> out;
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        wint_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool whole = len != 0 && i + len <= name.size();
        for (std::size_t k = 1; whole && k < len; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            whole = (next & 0xc0) == 0x80;
            c = (c << 6) | (next & 0x3f);
        }
        if (!whole) {
            out.push_back(0x110000 + b);  // outside Unicode: matches only the same byte
            ++i;
            continue;
        }
        if (loc != nullptr)
            c = towlower_l(towupper_l(c, loc), loc);
        else if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        out.push_back(c);
        i += len;
    }
    return out;
}

// Whether two names are one name to a file system that ignores case (FAT, exFAT, NTFS, CIFS): ASCII and the
// rest of Unicode alike, as their tables of capitals do.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Names in ASCII alone, as most are, need no table.
    const auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b))
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                   return lower(x) == lower(y);
               });
    const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const bool same = folded(a, loc) == folded(b, loc);
    if (loc != nullptr) ::freelocale(loc);
    return same;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Whether `folder` holds an entry spelled exactly `name` (a folder that cannot be listed holds none).
bool holds_exactly(const std::string& folder, const std::string& name) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d))
        if (name == e->d_name) {
            found = true;
            break;
        }
    ::closedir(d);
    return found;
}

// Whether the folders along two paths that differ only in case take them for one: where a component differs,
// a folder that tells case apart lists both spellings (each names a file of its own); one that ignores case
// lists only the spelling the file was made with.
bool folders_fold_case(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = components(a), pb = components(b);
    std::string folder;
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        if (pa[i] != pb[i] && !(holds_exactly(folder.empty() ? "/" : folder, pa[i]) &&
                                holds_exactly(folder.empty() ? "/" : folder, pb[i])))
            return true;
        folder += "/" + pb[i];
    }
    return false;
}

// The absolute path of `path` as given: the current folder before a relative one, its folder resolved.
std::string absolute_path(const std::string& path) {
    char* dir = ::realpath(directory_of(path).c_str(), nullptr);
    if (dir == nullptr) return {};
    std::string whole = std::string(dir) + (dir[1] == '\0' ? "" : "/") + base_of(path);
    std::free(dir);
    return whole;
}

// Whether `output` is the file open as `input_fd` under a spelling that differs only in case, on a file system
// that ignores case. There each spelling may report an inode number of its own (exFAT through FUSE), so that
// the device and inode do not tell.
bool same_file_by_case(int input_fd, const std::string& output) {
    char link[PATH_MAX + 1];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(input_fd)).c_str(), link, PATH_MAX);
    if (n <= 0 || link[0] != '/') return false;  // a pipe, or no /proc: no name to compare
    const std::string input(link, static_cast<std::size_t>(n));
    const std::string out = absolute_path(output);
    if (out.empty() || out == input || !same_ignoring_case(input, out)) return false;
    if (case_folding()) return true;
    struct stat in {
    }, there{};
    return ::fstat(input_fd, &in) == 0 && ::stat(out.c_str(), &there) == 0 && in.st_dev == there.st_dev &&
           folders_fold_case(input, out);
}

// Whether `output` names the file open as `input_fd` (see refuse_same_file). Nothing there (or nothing
// reachable) is not the input; nor is a name under which nothing exists, in any spelling, since a folder that
// ignores case finds the input under every spelling of its name.
bool is_file_at(int input_fd, const std::string& output) {
    struct stat in {
    }, out{};
    if (::fstat(input_fd, &in) != 0) return false;
    if (::stat(output.c_str(), &out) == 0) {
        if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) return true;
    } else if (errno == ENOENT && !case_folding()) {
        return false;
    }
    return same_file_by_case(input_fd, output);
}

}  // namespace

void refuse_same_file(int input_fd, const std::string& input_name, const std::string& output) {
    check_path(output);
    if (is_file_at(input_fd, output)) throw same_file_error(output, input_name);
}

std::optional<read_file> read_file_at(const std::string& output, const std::vector<read_file>& reads) {
    if (output.find('\0') != std::string::npos) return std::nullopt;
    // Where nothing exists, no file that is read can be, whatever the spelling (see is_file_at): the usual
    // case of a new output is told with one look instead of one per file read. (A folder that ignores case,
    // as the tests imitate it, finds nothing under another spelling: there every file read is looked at.)
    struct stat there {};
    if (::stat(output.c_str(), &there) != 0 && errno == ENOENT && !case_folding()) return std::nullopt;
    for (const auto& r : reads) {
        const int fd =
            r.path.empty() ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : ::open(r.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const bool found =
            ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && is_file_at(fd, output);
        ::close(fd);
        if (found) return r;
    }
    return std::nullopt;
}

void refuse_output_that_is_read(const std::string& output, const std::vector<read_file>& reads) {
    check_path(output);
    if (const auto read = read_file_at(output, reads)) throw same_file_error(output, read->shown);
}

void refuse_same_file(int input_fd, const std::string& input_name, int output_fd, const std::string& output_name) {
    struct stat in {
    }, out{};
    if (::fstat(input_fd, &in) != 0 || ::fstat(output_fd, &out) != 0) return;
    // Only a regular file can be overwritten while it is read; /dev/null in and out is fine.
    if (S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        throw same_file_error(output_name, input_name);
}

void make_folders(const std::string& dir, unsigned mode) {
    check_path(dir);
    for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        const std::string prefix = dir.substr(0, at);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            throw_errno(error_kind::cannot_write, "cannot make the folder", prefix, errno);
        if (at == std::string::npos) return;
    }
}

void remove_durably(const std::string& path) {
    check_path(path);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw_errno(error_kind::cannot_write, "cannot remove", path, errno);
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
    if (source != nullptr) remember_source(*source);
    if (base_.empty() || base_ == "." || base_ == "..") throw_folder_in_the_way(path);
    open_folder();
    create_temp(mode);
}

atomic_output::atomic_output(int dir_fd, std::string target, unsigned mode, identity expected)
    : path(std::move(target)),
      dir_(directory_of(path)),
      base_(base_of(path)),
      has_expected_(true),
      expected_(std::move(expected)) {
    hold_folder(dir_fd);
    create_temp(mode);
}

atomic_output::atomic_output(int dir_fd, std::string target, unsigned mode)
    : path(std::move(target)), dir_(directory_of(path)), base_(base_of(path)) {
    hold_folder(dir_fd);
    create_temp(mode);
}

void atomic_output::hold_folder(int dir_fd) {
    check_path(path);
    dir_fd_ = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0) throw_cannot_write(path, errno);
}

// From here on, whatever refuses the output closes what was opened for it: a command that refuses many
// outputs must not run out of descriptors.
void atomic_output::create_temp(unsigned mode) {
    try {
        check_target();
        if (long name_max = ::fpathconf(dir_fd_, _PC_NAME_MAX);
            name_max > 0 && base_.size() > static_cast<std::size_t>(name_max))
            throw_cannot_write(path, ENAMETOOLONG);
        if (!open_unnamed_file(mode)) open_hidden_file(mode);
    } catch (...) {
        discard();
        throw;
    }
}

void atomic_output::remember_source(const input_file& source) {
    refuse_same_file(source, path);
    struct stat st {};
    if (::fstat(source.fd(), &st) == 0) {
        has_source_ = true;
        source_dev_ = st.st_dev;
        source_ino_ = st.st_ino;
        source_name_ = source.path;
    }
}

void atomic_output::open_folder() {
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ >= 0) return;
    const int err = errno;
    if (err == ENOENT)
        throw error::worded(error_kind::not_found, "cannot write {path}: folder {other} does not exist", path, dir_)
            .with_errno(err);
    throw_cannot_write(path, err);
}

bool atomic_output::open_unnamed_file(unsigned mode) {
    // An unnamed file in the target's folder: a killed process leaves nothing behind.
    fd_ = open_unnamed(dir_fd_, mode);
    if (fd_ >= 0) {
        // It is named later through /proc (linkat with AT_EMPTY_PATH needs a capability); without /proc
        // it could never be named, so the fallback is used.
        if (::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) == 0) return true;
        ::close(std::exchange(fd_, -1));
        return false;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_cannot_write(path, errno);
    return false;
}

void atomic_output::open_hidden_file(unsigned mode) {
    // The fallback: a hidden named file beside the target, removed on any failure. A kill leaves it behind,
    // under its hidden name.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = hidden_name(base_);
        fd_ = create_exclusive(dir_fd_, name, O_WRONLY, mode);
        if (fd_ >= 0) {
            temp_path = name;
            return;
        }
        if (errno != EEXIST) throw_cannot_write(path, errno);
    }
    throw error::worded(error_kind::cannot_write, "cannot write {path}: no free temporary name", path);
}

atomic_output::~atomic_output() { discard(); }

void atomic_output::need_room(std::uint64_t bytes, bool exact) {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) return;  // no answer: the writes themselves will tell
    // Blocks kept back for the superuser count only for the superuser.
    std::uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t free = blocks > UINT64_MAX / std::max<std::uint64_t>(unit, 1) ? UINT64_MAX : blocks * unit;
    if (bytes <= free) return;
    throw error::worded(error_kind::no_room,
                        std::string("not enough room for {path}: it needs ") + (exact ? "" : "up to ") +
                            size_text(bytes) + " and the folder {other} has " + size_text(free) + " free",
                        path, dir_);
}

void atomic_output::write(std::string_view bytes) {
    if (const int err = write_all(fd_, bytes)) throw_publish_error(path, err);
    written_ += bytes.size();
    // Every writeback_step bytes, the disk is asked to start writing what came since, without waiting: it
    // works while the rest is made, and commit()'s fsync, which still waits for every byte and reports any
    // failure, finds most of them written. Where the file system has no such writing to start, nothing is done.
    if (written_ - writeback_from_ >= writeback_step) {
        (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                                static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
        writeback_from_ = written_;
    }
}

void atomic_output::check_target() const {
    struct stat st {};
    if (has_expected_ && (::fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                          st.st_dev != expected_.dev || st.st_ino != expected_.ino))
        throw error(error_kind::cannot_write, path, expected_.changed);
    if (::fstatat(dir_fd_, base_.c_str(), &st, 0) != 0) return;  // nothing there, or a dangling link
    if (has_source_ && st.st_dev == source_dev_ && st.st_ino == source_ino_) throw same_file_error(path, source_name_);
    if (S_ISDIR(st.st_mode)) throw_folder_in_the_way(path);
    // A pipe or a device would be replaced by a regular file, not written to: leave it as it is.
    if (!S_ISREG(st.st_mode))
        throw error(error_kind::not_regular, path,
                    std::string("is ") + file_type_text(st.st_mode) + ", not a regular file");
}

void atomic_output::commit(bool replace) {
    if (::fsync(fd_) != 0) throw_publish_error(path, errno);
    check_target();
    if (temp_path.empty())
        publish_unnamed(replace);
    else
        publish_hidden(replace);
    committed = true;
    fsync_folder(dir_fd_);
    ::close(std::exchange(dir_fd_, -1));
}

void atomic_output::publish_unnamed(bool replace) {
    // The unnamed file gets a name only now, complete, in one step: linkat never replaces, so a new output
    // leaves nothing behind whenever the process dies, and an existing file stays unless replacing was asked.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (link_named(AT_FDCWD, self, dir_fd_, base_, AT_SYMLINK_FOLLOW) != 0) {
        if (errno != EEXIST || !replace) throw_publish_error(path, errno);
        // A file to replace: the output is linked under a hidden name and renamed over it, so the target is
        // never without a complete file. A kill between the two steps leaves the complete output under the
        // hidden name, and the target as it was.
        std::string hidden;
        for (int attempt = 0;; ++attempt) {
            hidden = hidden_name(base_);
            if (link_named(AT_FDCWD, self, dir_fd_, hidden, AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || attempt == 15) throw_publish_error(path, errno == EEXIST ? EAGAIN : errno);
        }
        stop_before_rename();
        try {
            check_target();  // the name may have changed since the output was opened
        } catch (...) {
            ::unlinkat(dir_fd_, hidden.c_str(), 0);
            throw;
        }
        if (rename_over(dir_fd_, hidden, base_) != 0) {
            int err = errno;
            ::unlinkat(dir_fd_, hidden.c_str(), 0);
            throw_publish_error(path, err);
        }
    }
    ::close(std::exchange(fd_, -1));
}

void atomic_output::publish_hidden(bool replace) {
    // On failure temp_path stays set, and discard() removes the hidden file.
    if (::close(std::exchange(fd_, -1)) != 0) throw_publish_error(path, errno);
    if (replace) {
        stop_before_rename();
        check_target();
        if (rename_over(dir_fd_, temp_path, base_) != 0) throw_publish_error(path, errno);
        temp_path.clear();
        return;
    }
    if (rename_no_replace(dir_fd_, temp_path, base_) == 0) {
        temp_path.clear();
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) throw_publish_error(path, errno);
    // Without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
    if (link_named(dir_fd_, temp_path, dir_fd_, base_, 0) == 0) {
        ::unlinkat(dir_fd_, temp_path.c_str(), 0);
        temp_path.clear();
        return;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) throw_publish_error(path, errno);
    // Without hard links either (FAT, exFAT): the name is claimed by an exclusive create, which fails if
    // anything is there, and the finished file is renamed over that empty claim.
    int claim = create_exclusive(dir_fd_, base_, O_WRONLY, 0600);
    if (claim < 0) throw_publish_error(path, errno);
    // The claim stays open until the rename, so that its inode number cannot pass to another file meanwhile.
    struct stat claimed {};
    const bool known = ::fstat(claim, &claimed) == 0;
    struct close_claim {
        int fd;
        ~close_claim() { ::close(fd); }
    } closer{claim};
    // Whether the name still holds the claim: it may have been removed and another file put there since.
    auto still_claimed = [&] {
        struct stat st {};
        return known && ::fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               st.st_dev == claimed.st_dev && st.st_ino == claimed.st_ino;
    };
    stop_before_rename();
    if (!still_claimed()) throw_publish_error(path, EEXIST);
    if (rename_over(dir_fd_, temp_path, base_) != 0) {
        int err = errno;
        if (still_claimed()) ::unlinkat(dir_fd_, base_.c_str(), 0);
        throw_publish_error(path, err);
    }
    temp_path.clear();
}

void atomic_output::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed && !temp_path.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_path.c_str(), 0);
    temp_path.clear();
    if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

}  // namespace varq
