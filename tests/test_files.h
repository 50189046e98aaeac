// Whole-file helpers for every test program, the QtTest window tests included (no GoogleTest here).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varq::test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
unsigned file_mode(const std::string& path);
// Names in `dir`, hidden temporary files included.
std::vector<std::string> list_dir(const std::string& dir);
// Every entry under `dir`, by path relative to it, with the bytes of each file ("<folder>" for a folder,
// "<not a file>" for anything else): what a failed or killed operation must leave as it was.
using snapshot = std::map<std::string, std::string>;
snapshot take_snapshot(const std::string& dir = ".");
// Removes everything in `dir`, keeping `dir` itself.
void empty_folder(const std::string& dir = ".");
// `n` bytes that are not all alike.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

// varq protects a private key with 600 000 iterations of PBKDF2, which the sanitizers make cost seconds. Every
// test program, and each program it runs, protects keys with a much smaller count instead (the core's test
// switch VARQ_TEST_KEY_ITERATIONS), except while a full_key_protection lives: for the tests of that count.
class full_key_protection {
public:
    full_key_protection();
    ~full_key_protection();
    full_key_protection(const full_key_protection&) = delete;
    full_key_protection& operator=(const full_key_protection&) = delete;

private:
    std::string cheap_;
};

}  // namespace varq::test
