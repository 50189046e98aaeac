#include "test_files.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace varq::test {

namespace {
constexpr const char* key_iterations_switch = "VARQ_TEST_KEY_ITERATIONS";
// Set before main, so that the programs a test runs inherit it; a count given from outside stays.
[[maybe_unused]] const bool cheap_key_protection = ::setenv(key_iterations_switch, "1000", 0) == 0;
}  // namespace

full_key_protection::full_key_protection() {
    if (const char* value = std::getenv(key_iterations_switch)) cheap_ = value;
    ::unsetenv(key_iterations_switch);
}

full_key_protection::~full_key_protection() {
    if (!cheap_.empty()) ::setenv(key_iterations_switch, cheap_.c_str(), 1);
}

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

snapshot take_snapshot(const std::string& dir) {
    snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_directory())
            s[name] = "<folder>";
        else if (e.is_regular_file())
            s[name] = read_file(e.path().string());
        else
            s[name] = "<not a file>";
    }
    return s;
}

void empty_folder(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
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

}  // namespace varq::test
