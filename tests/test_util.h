// Shared helpers for the core's tests: a scratch directory, whole-file I/O and one key pair per run.
#pragma once

#include "varq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varq::test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
unsigned file_mode(const std::string& path);
// Names in `dir`, hidden temporary files included.
std::vector<std::string> list_dir(const std::string& dir);
// `n` bytes that are not all alike.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

// A key pair written to files once per test program (generation is slow under the sanitizers).
struct key_pair {
    std::string dir, private_path, public_path;
};
const key_pair& shared_keys();
// A second, unrelated pair, for "wrong key" cases.
const key_pair& other_keys();

// Each test runs in a fresh empty directory, which is also the working directory.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;
    std::string old_cwd;
    // Console lines the core printed through `hooks`.
    std::vector<std::string> lines;
    hooks capture{[this](std::string_view l) { lines.emplace_back(l); }, {}};
};

}  // namespace varq::test
