#include "test_util.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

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
    return test_hooks && value != nullptr && *value != '\0';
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

}  // namespace varq::test
