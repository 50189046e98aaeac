#include "test_util.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace varq::test {

namespace {

key_pair make_pair(const char* name) {
    std::string dir =
        (fs::temp_directory_path() / (std::string("varq-keys-") + name + "-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    key_file_names names = generate_key_files(dir);
    return {dir, names.pri_filename, names.pub_filename};
}

struct cleanup {
    std::vector<std::string> dirs;
    ~cleanup() {
        for (auto& d : dirs) fs::remove_all(d);
    }
} cleanups;

}  // namespace

const key_pair& shared_keys() {
    static const key_pair keys = [] {
        auto k = make_pair("a");
        cleanups.dirs.push_back(k.dir);
        return k;
    }();
    return keys;
}

const key_pair& other_keys() {
    static const key_pair keys = [] {
        auto k = make_pair("b");
        cleanups.dirs.push_back(k.dir);
        return k;
    }();
    return keys;
}

bool on_fallback() {
    const char* value = std::getenv("VARQ_TEST_NO_TMPFILE");
    return test_switches && value != nullptr && *value != '\0';
}

std::optional<failure> failure_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const error& e) {
        return failure{e.kind, e.path};
    }
    return std::nullopt;
}

void PrintTo(const failure& f, std::ostream* os) {
    *os << "error_kind " << static_cast<int>(f.kind) << " about '" << f.path << "'";
}

void temp_dir_test::SetUp() {
    char tmpl[] = "/tmp/varq-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    old_cwd = fs::current_path().string();
    fs::current_path(dir);
}

void temp_dir_test::TearDown() {
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

namespace {

// Runs a shell command quietly; its first line of output when it succeeds, nothing when it fails.
std::optional<std::string> run_quietly(const std::string& command) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (::pclose(p) != 0) return std::nullopt;
    return out.substr(0, out.find('\n'));
}

}  // namespace

scratch_mount::scratch_mount(kind k, const std::string& options) {
    const char* name = k == kind::tmpfs ? "a tmpfs" : k == kind::exfat ? "an exFAT image" : "a FAT image";
    if (::geteuid() != 0) {
        why_not = std::string("cannot mount ") + name + ": not running as root";
        return;
    }
    std::string templ = (fs::temp_directory_path() / "varq-mount-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        why_not = "no scratch folder";
        return;
    }
    base_ = templ;
    const std::string folder = base_ + "/m", image = base_ + "/image";
    fs::create_directory(folder);
    std::string mount_command = "mount -t tmpfs -o " + options + " tmpfs " + folder;
    if (k != kind::tmpfs) {
        const char* mkfs = k == kind::exfat ? "mkfs.exfat" : "mkfs.vfat";
        const char* fuse = k == kind::exfat ? "mount.exfat-fuse" : "fusefat -o rw+";
        std::ofstream(image).close();
        fs::resize_file(image, 16 << 20);
        const auto loop = run_quietly(std::string(mkfs) + " " + image + " >/dev/null && losetup -f --show " + image);
        if (!loop) {
            why_not = std::string("cannot mount ") + name + ": " + mkfs + " or losetup failed (no " + mkfs +
                      " or no free loop device; scripts/install-deps.sh installs the tools)";
            return;
        }
        loop_ = *loop;
        mount_command = std::string(fuse) + " " + loop_ + " " + folder + " >/dev/null";
    }
    if (!run_quietly(mount_command)) {
        why_not = std::string("cannot mount ") + name + ": '" + mount_command + "' failed (no FUSE here?)";
        return;
    }
    path = folder;
}

scratch_mount::~scratch_mount() {
    // What is still mounted is left alone rather than emptied through the mount.
    if (!path.empty() && !run_quietly("umount " + path)) return;
    if (!loop_.empty()) (void)run_quietly("losetup -d " + loop_);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
}

}  // namespace varq::test
