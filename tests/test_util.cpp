#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varq::test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("test cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("test cannot write " + path);
}

unsigned file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

namespace {

key_pair make_pair(const char* name) {
    std::string dir = (fs::temp_directory_path() / (std::string("varq-keys-") + name + "-" + std::to_string(::getpid()))).string();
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
