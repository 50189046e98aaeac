// Whole-file helpers for every test program, the QtTest window tests included (no GoogleTest here).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varq::test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
unsigned file_mode(const std::string& path);
// Names in `dir`, hidden temporary files included.
std::vector<std::string> list_dir(const std::string& dir);
// `n` bytes that are not all alike.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

}  // namespace varq::test
