/*
 * Backs the fuzz targets with POSIX file calls: a uniquely named scratch folder, and functions
 * that write, read or list by path. Each function opens and closes its own descriptor, so nothing
 * is shared between calls but the file system. A failed open, read or write ends in
 * harness_failure, so callers get no error to check.
 */
#include "fuzz_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varq::fuzz {

namespace {

// Prints errno, so call it before another library call can overwrite that.
[[noreturn]] void harness_failure(const std::string& what) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace

scratch_dir::scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varq-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be writable and afterwards holds the real
    // folder name.
    if (::mkdtemp(tmpl.data()) == nullptr) harness_failure("cannot make a scratch folder in " + tmpl);
    path = tmpl;
}

scratch_dir::~scratch_dir() {
    // With an error_code, file system errors are not thrown; an exception leaving a destructor
    // would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_whole(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) harness_failure("cannot write " + path);
    // write may take only part: if 4 of 10 bytes go out, the next pass sends the other 6. Empty
    // input skips the loop and leaves an empty file.
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) harness_failure("cannot write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    ::close(fd);
}

std::string read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) harness_failure("cannot read " + path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // A signal arrived before any data was read, so the call is simply repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) harness_failure("cannot read " + path);
        if (r == 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> list_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) harness_failure("cannot list " + dir);
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes listings comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace varq::fuzz
