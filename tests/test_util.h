// Shared helpers for the GoogleTest programs: a scratch directory, whole-file I/O and one key pair per run.
#pragma once

#include <varq/varq.h>
#include "test_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varq::test {

// A key pair written to files once per test program (generation is slow under the sanitizers).
struct key_pair {
    std::string dir, private_path, public_path;
};
const key_pair& shared_keys();
// A second, unrelated pair, for "wrong key" cases.
const key_pair& other_keys();

// Whether the core's test switches are compiled in (VARQ_TEST_SWITCHES; crypto/file_io.cpp names them).
#ifdef VARQ_TEST_SWITCHES
inline constexpr bool test_switches = true;
#else
inline constexpr bool test_switches = false;
#endif
// Whether this run publishes as on a file system without unnamed files, RENAME_NOREPLACE and hard links
// (VARQ_TEST_NO_TMPFILE set): a kill can then leave a hidden partial file.
bool on_fallback();

// The failure `work` ends in, as data: its kind and the path it is about; nothing when it succeeds.
struct failure {
    error_kind kind;
    std::string path;
    bool operator==(const failure&) const = default;
};
std::optional<failure> failure_of(const std::function<void()>& work);
void PrintTo(const failure& f, std::ostream* os);

// A small file system mounted for one test and unmounted when it ends: a tmpfs with `options` (as mount -o
// takes them), or a fresh exFAT or FAT image on a loop device through FUSE (exfat-fuse, fusefat), whose
// names ignore case. It needs root, the tools and the devices; where any is missing, `path` is empty and
// `why_not` says what (for GTEST_SKIP).
struct scratch_mount {
    enum class kind { tmpfs, exfat, fat };
    explicit scratch_mount(kind k, const std::string& options = "size=4m");
    scratch_mount(const scratch_mount&) = delete;
    scratch_mount& operator=(const scratch_mount&) = delete;
    ~scratch_mount();

    std::string path;  // the mounted folder
    std::string why_not;

private:
    std::string base_, loop_;
};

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
