// Helpers shared by the fuzz targets: a failed-property report, and a private scratch folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property of the code under test that must hold for every input. Failing it aborts, so libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace varq::fuzz {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the process ends.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

// Whole-file I/O for the targets' own files; failures here are the harness's, so they abort.
void write_whole(const std::string& path, std::string_view bytes);
std::string read_whole(const std::string& path);
// Names in `dir`, hidden ones included, sorted.
std::vector<std::string> list_names(const std::string& dir);

// Reads fields off the front of an input; a short input gives short fields.
struct reader {
    std::string_view rest;
    std::string_view take(std::size_t n) {
        std::string_view part = rest.substr(0, std::min(n, rest.size()));
        rest.remove_prefix(part.size());
        return part;
    }
    std::uint64_t number(std::size_t n) {
        std::uint64_t v = 0;
        for (char c : take(n)) v = (v << 8) | static_cast<unsigned char>(c);
        return v;
    }
};

}  // namespace varq::fuzz
