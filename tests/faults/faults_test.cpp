// Injected faults. Encrypted files and key files are written while things go wrong: a write that fails
// midway (the file size limit, RLIMIT_FSIZE), a folder where the output should go, a missing folder, and a
// source that shrinks, grows or disappears while it is read. A failed operation must leave its folder
// exactly as it was: no partial output, no temporary file, earlier outputs byte for byte as before.
// The tests run as root, so nothing here relies on file permissions.
#include <varq/key_store.h>
#include <varq/varq.h>
#include "envelope_internal.h"
#include "file_io_internal.h"

#include "spawn.h"
#include "test_util.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using test::empty_folder;
using test::snapshot;
using test::take_snapshot;

// Runs `work` in a forked child whose files may not grow beyond `limit` bytes. The child ignores SIGXFSZ,
// so a write past the limit fails with EFBIG instead of killing it. Returns the child's report: "ok", or
// "error: " and the message of the varq::error that `work` threw.
std::string run_in_child(rlim_t limit, const std::function<void()>& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    test::child_options child;
    child.ignored_signals = {SIGXFSZ};
    child.limits.emplace_back(RLIMIT_FSIZE, rlimit{limit, limit});
    const pid_t pid = test::spawn_work(
        [&] {
            ::close(pipe_fds[0]);
            std::string report;
            try {
                work();
                report = "ok";
            } catch (const error& e) {
                report = std::string("error: ") + e.what();
            } catch (const std::exception& e) {
                report = std::string("not a varq::error: ") + e.what();
            }
            (void)!::write(pipe_fds[1], report.data(), report.size());
            return 0;
        },
        child);
    if (pid < 0) return "no fork";
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died, status " + std::to_string(status);
    return report;
}

// Sets an environment variable for the scope, and puts back what it was.
struct scoped_env {
    std::string name;
    std::optional<std::string> old;
    scoped_env(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~scoped_env() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// Runs `work` in a forked child that stops itself just before it renames its output into place
// (VARQ_TEST_STOP_BEFORE_RENAME); there `meanwhile` runs, and the child goes on. Returns the child's report
// as run_in_child does, or "never stopped".
std::string run_stopped_before_rename(const std::function<void()>& work, const std::function<void()>& meanwhile) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    test::child_options child;
    child.env = {"VARQ_TEST_STOP_BEFORE_RENAME=1"};
    const pid_t pid = test::spawn_work(
        [&] {
            ::close(pipe_fds[0]);
            std::string report = "ok";
            try {
                work();
            } catch (const error& e) {
                report = std::string("error: ") + e.what() + " (kind " + std::to_string(static_cast<int>(e.kind)) + ")";
            }
            (void)!::write(pipe_fds[1], report.data(), report.size());
            return 0;
        },
        child);
    if (pid < 0) return "no fork";
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
    const bool stopped = WIFSTOPPED(status);
    if (stopped) {
        meanwhile();
        // The child goes on, past any later stop of its own (an output it puts back, say).
        do {
            ::kill(pid, SIGCONT);
            while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
        } while (WIFSTOPPED(status));
    }
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    return stopped ? report : "never stopped";
}

class Faults : public test::temp_dir_test {
protected:
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);
    key_file_names today = todays_key_file_names();

    // Encrypts beside the source as encrypt_file does, throwing its failure as data.
    void encrypt(const std::string& source) { encrypt_to_file(check_public_key(pub.get()), source, capture); }
    void encrypt_here(const std::string& source, std::size_t size) {
        write_file(source, test::pattern_bytes(size));
        ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), source, capture));
    }
};

TEST_F(Faults, FailedWritesLeaveNoPartialOutputAndEarlierOutputsUntouched) {
    constexpr rlim_t unlimited = RLIM_INFINITY;
    struct fault_case {
        const char* what;
        std::function<void()> prepare;  // runs here; everything it makes must survive unchanged
        rlim_t file_size_limit;
        std::function<void()> work;  // runs in the child
        std::string report;
    };
    const fault_case cases[] = {
        {"encrypt: the output outgrows the limit midway", [&] { write_file("big", test::pattern_bytes(300000)); },
         65536, [&] { encrypt("big"); }, "error: cannot write 'big.varq': File too large"},
        {"encrypt: the same, over an earlier output",
         [&] {
             write_file("big", test::pattern_bytes(300000));
             write_file("big.varq", "earlier output");
         },
         65536, [&] { encrypt("big"); }, "error: cannot write 'big.varq': File too large"},
        {"encrypt: not even the wrapped key fits",
         [&] {
             write_file("small", "content");
             write_file("small.varq", "earlier output");
         },
         100, [&] { encrypt("small"); }, "error: cannot write 'small.varq': File too large"},
        {"decrypt: the clear file outgrows the limit midway", [&] { encrypt_here("big", 300000); }, 65536,
         [&] { decrypt_to_clear(pri.get(), "big.varq", capture); },
         "error: cannot write 'big.varq.clear': File too large"},
        {"decrypt: the same, over an earlier clear file",
         [&] {
             encrypt_here("big", 300000);
             write_file("big.varq.clear", "earlier output");
         },
         65536, [&] { decrypt_to_clear(pri.get(), "big.varq", capture); },
         "error: cannot write 'big.varq.clear': File too large"},
        {"decrypt: a folder where the clear file goes",
         [&] {
             encrypt_here("small", 10);
             fs::create_directory("small.varq.clear");
         },
         unlimited, [&] { decrypt_to_clear(pri.get(), "small.varq", capture); },
         "error: cannot write 'small.varq.clear': a folder of that name is in the way"},
        {"key generation: the private key outgrows the limit", [] {}, 1000, [] { generate_key_files(); },
         "error: cannot write '" + today.pri_filename + "': File too large"},
        {"key generation: the same, replacing an earlier pair",
         [&] {
             write_file(today.pri_filename, "earlier private key");
             write_file(today.pub_filename, "earlier public key");
         },
         1000, [] { generate_key_files("", true); },
         "error: cannot write '" + today.pri_filename + "': File too large"},
        {"key generation: into a missing folder", [] {}, unlimited, [] { generate_key_files("missing"); },
         "error: cannot write 'missing/" + today.pri_filename + "': folder 'missing' does not exist"},
        {"key generation: a folder where the private key goes, replacing",
         [&] {
             fs::create_directory(today.pri_filename);
             write_file(today.pub_filename, "earlier public key");
         },
         unlimited, [] { generate_key_files("", true); },
         "error: cannot write '" + today.pri_filename + "': a folder of that name is in the way"},
        {"key generation: a folder where the public key goes, replacing",
         [&] {
             write_file(today.pri_filename, "earlier private key");
             fs::create_directory(today.pub_filename);
         },
         unlimited, [] { generate_key_files("", true); },
         "error: cannot write '" + today.pub_filename + "': a folder of that name is in the way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_folder(".");
        c.prepare();
        snapshot before = take_snapshot(".");
        EXPECT_EQ(run_in_child(c.file_size_limit, c.work), c.report);
        EXPECT_EQ(take_snapshot("."), before);
    }
}

TEST_F(Faults, SourceChangingWhileReadFailsClearlyOrGivesWhatWasOpened) {
    // Large enough that the core reports progress between the start and the end; the change is made at the
    // first such report, with part of the file still unread.
    const std::string content = test::pattern_bytes(3 << 19);
    enum class change { shrink, grow, vanish };
    struct change_case {
        const char* what;
        bool decrypting;
        change how;
        std::string failure;  // empty: the operation completes with the content as it was when opened
    };
    const change_case cases[] = {
        {"encrypt: the source shrinks", false, change::shrink,
         "Encryption failed: 'src' changed while it was being read"},
        {"encrypt: the source grows", false, change::grow, "Encryption failed: 'src' changed while it was being read"},
        {"encrypt: the source is deleted", false, change::vanish, ""},
        {"decrypt: the encrypted file shrinks", true, change::shrink,
         "the file changed or was cut short while it was being read"},
        {"decrypt: the encrypted file grows", true, change::grow, ""},
        {"decrypt: the encrypted file is deleted", true, change::vanish, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_folder(".");
        write_file("src", content);
        if (c.decrypting) {
            ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "src", capture));
            write_file("src.varq.clear", "earlier output");
        } else {
            write_file("src.varq", "earlier output");
        }
        const std::string changing = c.decrypting ? "src.varq" : "src";
        snapshot before = take_snapshot(".");

        bool changed = false;
        hooks h = capture;
        h.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (done == 0 || done == total || changed) return true;
            changed = true;
            if (c.how == change::shrink) fs::resize_file(changing, 1000);
            if (c.how == change::grow) std::ofstream(changing, std::ios::app) << "more";
            if (c.how == change::vanish) fs::remove(changing);
            return true;
        };
        lines.clear();
        std::string failure;
        if (c.decrypting) {
            try {
                decrypt_to_clear(pri.get(), "src.varq", h);
            } catch (const error& e) {
                failure = e.what();
            }
        } else if (!encrypt_file(check_public_key(pub.get()), "src", h)) {
            failure = lines.back();
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(failure, c.failure);

        snapshot after = take_snapshot(".");
        if (!c.failure.empty()) {
            before.erase(changing);
            after.erase(changing);
            EXPECT_EQ(after, before);
        } else if (c.decrypting) {
            EXPECT_EQ(read_file("src.varq.clear"), content);
        } else {
            decrypt_to_clear(pri.get(), "src.varq", capture);
            EXPECT_EQ(read_file("src.varq.clear"), content);
        }
    }
}

// Names may be up to 255 bytes long. The temporary file beside an output must not need a longer name than
// the output itself (it once did, so a legal name of 238 to 255 bytes could not be written).
TEST_F(Faults, OutputNamesUpToTheLengthLimitAreWrittenAndLongerOnesFailCleanly) {
    const std::string source(244, 's');  // its ".varq.clear" output is 255 bytes long
    write_file(source, "content");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), source, capture)) << lines.back();
    decrypt_to_clear(pri.get(), source + ".varq", capture);
    EXPECT_EQ(read_file(source + ".varq.clear"), "content");
    EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{source, source + ".varq", source + ".varq.clear"}));

    empty_folder(".");
    const std::string too_long(251, 't');  // its ".varq" output would be 256 bytes long
    write_file(too_long, "content");
    EXPECT_FALSE(encrypt_file(check_public_key(pub.get()), too_long, capture));
    EXPECT_EQ(lines.back(), "Encryption failed: cannot write '" + too_long + ".varq': File name too long");
    EXPECT_EQ(test::list_dir("."), std::vector<std::string>{too_long});
}

// The name of the given length in this folder, for an output beside a source: the longest name the folder
// takes is its NAME_MAX.
std::size_t longest_name() {
    const long longest = ::pathconf(".", _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

// An output whose name is exactly as long as the folder allows is written, new or over an earlier file (the
// hidden name used to replace it must fit too); one byte more is refused before any work, with the
// system's reason, and the folder stays as it was.
TEST_F(Faults, ANameAtTheLengthLimitIsWrittenAndOnePastIsRefusedBeforeAnyWork) {
    const std::string content = test::pattern_bytes(3 << 19);  // long enough to report progress on the way
    struct name_case {
        const char* what;
        bool decrypting, earlier;
        std::size_t output_length;
    };
    const std::size_t limit = longest_name();
    const name_case cases[] = {
        {"encrypt to a name at the limit", false, false, limit},
        {"encrypt over an earlier file at the limit", false, true, limit},
        {"decrypt over an earlier file at the limit", true, true, limit},
        {"encrypt to a name one past the limit", false, false, limit + 1},
        {"decrypt to a name one past the limit", true, false, limit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_folder(".");
        const std::size_t suffixes = encrypted_suffix.size() + (c.decrypting ? decrypted_suffix.size() : 0);
        const std::string source(c.output_length - suffixes, 's');
        const std::string input = c.decrypting ? source + std::string(encrypted_suffix) : source;
        const std::string output = input + std::string(c.decrypting ? decrypted_suffix : encrypted_suffix);
        write_file(source, content);
        if (c.decrypting) encrypt(source);
        if (c.earlier) write_file(output, "earlier output");
        const snapshot before = take_snapshot(".");
        int reports = 0;
        hooks h = capture;
        h.progress = [&reports](std::uint64_t, std::uint64_t) { return ++reports > 0; };
        const auto failed = test::failure_of([&] {
            if (c.decrypting)
                decrypt_to_clear(pri.get(), input, h);
            else
                encrypt_to_file(check_public_key(pub.get()), input, h);
        });
        if (c.output_length <= limit) {
            EXPECT_EQ(failed, std::nullopt);
            if (c.decrypting) {
                EXPECT_EQ(read_file(output), content);
            } else {
                input_file written = open_input(output);
                decrypt_to_path(pri.get(), written, "check", capture, false);
                EXPECT_EQ(read_file("check"), content);
            }
            continue;
        }
        EXPECT_EQ(failed, (test::failure{error_kind::cannot_write, output}));
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(take_snapshot("."), before);
    }
}

// The descriptors this process holds.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// An output refused as it is made closes all it opened for it: a command refusing many outputs must not
// run out of descriptors.
TEST_F(Faults, ARefusedOutputKeepsNoDescriptorOpen) {
    write_file("src", "the source");
    fs::create_directory("folder");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    const input_file src = open_input("src");
    struct refusal {
        const char* what;
        std::string target;
        const input_file* source;
        error_kind kind;
    };
    const refusal cases[] = {
        {"a folder in the way", "folder", nullptr, error_kind::not_regular},
        {"a pipe in the way", "pipe", nullptr, error_kind::not_regular},
        {"the source itself", "./src", &src, error_kind::same_file},
        {"a name past the limit", std::string(longest_name() + 1, 'n'), nullptr, error_kind::cannot_write},
        {"a missing folder", "missing/out", nullptr, error_kind::not_found},
    };
    const std::size_t before = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 3; ++i) {
            const auto failed = test::failure_of([&] { atomic_output out(c.target, 0600, c.source); });
            EXPECT_EQ(failed, (test::failure{c.kind, c.target}));
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

// Lack of room is a failure of its own kind (no_room) at every step that can meet it: making the output,
// writing it, and claiming its name as it is published. A small tmpfs with few inodes shows each.
TEST_F(Faults, LackOfRoomIsOfKindNoRoomAtEveryStep) {
    const test::scratch_mount m(test::scratch_mount::kind::tmpfs, "size=1m,nr_inodes=3");  // 2 besides the root
    if (m.path.empty()) GTEST_SKIP() << m.why_not;
    struct room_case {
        const char* what;
        bool fallback;
        int fillers;  // files made first, each taking an inode
        std::size_t bytes;
        bool replace;
    };
    const room_case cases[] = {
        {"no inode left for the unnamed output", false, 2, 10, true},
        {"fallback: no inode left for the hidden file", true, 2, 10, true},
        {"the disk fills up while the output is written", false, 0, 2 << 20, true},
        {"fallback: the hidden file takes the last inode, none is left to claim the name", true, 1, 10, false},
    };
    const std::string out = m.path + "/out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fallback && !test::test_switches) continue;
        empty_folder(m.path);
        for (int i = 0; i < c.fillers; ++i) write_file(m.path + "/filler" + std::to_string(i), "");
        const snapshot before = take_snapshot(m.path);
        scoped_env fallback("VARQ_TEST_NO_TMPFILE", c.fallback ? "1" : "");
        const auto failed = test::failure_of([&] {
            atomic_output output(out, 0600);
            output.write(std::string(c.bytes, 'x'));
            output.commit(c.replace);
        });
        EXPECT_EQ(failed, (test::failure{error_kind::no_room, out}));
        EXPECT_EQ(take_snapshot(m.path), before);
    }
}

// The core refuses, on its own, an output that names its input in other capitals where the folder ignores
// case (as FAT and exFAT do; VARQ_TEST_CASE_FOLDING takes this folder for one), whoever calls it: the
// window's handlers and varq-cli alike. Where case tells names apart the output is a file of its own.
TEST_F(Faults, AnOutputNamingItsInputInOtherCapitalsIsRefusedWhereCaseIsIgnored) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    const auto work = [&](bool decrypting, const std::string& output, const std::string& source = "a.txt") {
        return test::failure_of([&] {
            input_file in = open_input(decrypting ? source + ".varq" : source);
            if (decrypting)
                decrypt_to_path(pri.get(), in, output, capture, true);
            else
                encrypt_to_path(check_public_key(pub.get()), in, output, capture, true);
        });
    };
    for (const bool folding : {true, false}) {
        SCOPED_TRACE(folding ? "names ignore case" : "names keep their case");
        empty_folder(".");
        write_file("a.txt", "the source");
        write_file("Ünïcode.txt", "the source");
        encrypt("a.txt");
        const snapshot before = take_snapshot(".");
        scoped_env fold("VARQ_TEST_CASE_FOLDING", folding ? "1" : "");
        const auto refused = [folding](const std::string& output) {
            return folding ? std::optional(test::failure{error_kind::same_file, output}) : std::nullopt;
        };
        EXPECT_EQ(work(false, "A.TXT"), refused("A.TXT"));
        EXPECT_EQ(work(true, "./A.txt.VARQ"), refused("./A.txt.VARQ"));
        EXPECT_EQ(work(false, "üNÏCODE.TXT", "Ünïcode.txt"), refused("üNÏCODE.TXT"));
        EXPECT_EQ(work(true, "a.txt.clear"), std::nullopt);  // another name altogether
        if (folding) {
            snapshot expected = before;
            expected["a.txt.clear"] = "the source";
            EXPECT_EQ(take_snapshot("."), expected);
        }
    }
}

// How an output is given its name, step by step, as the core notes them (VARQ_TEST_PUBLISH_LOG): a new
// output in one link, a replacement by a link under a hidden name and a rename, and, without unnamed files,
// RENAME_NOREPLACE and hard links (VARQ_TEST_NO_TMPFILE), from a hidden file by a rename, over an exclusively
// created claim when nothing may be replaced. An existing file is never replaced unless asked.
TEST_F(Faults, EachOutputIsPublishedInTheStepsItsCaseNeeds) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    const std::string unnamed = "open O_TMPFILE .: ok", no_unnamed = "open O_TMPFILE .: Operation not supported";
    const std::string hidden = "create .out.tmp-*: ok";
    struct step_case {
        const char* what;
        bool fallback, existing, replace;
        std::vector<std::string> steps;
        std::string failure;
    };
    const step_case cases[] = {
        {"new", false, false, true, {unnamed, "linkat out: ok"}, ""},
        {"new, not replacing", false, false, false, {unnamed, "linkat out: ok"}, ""},
        {"replacing",
         false,
         true,
         true,
         {unnamed, "linkat out: File exists", "linkat .out.tmp-*: ok", "renameat .out.tmp-* out: ok"},
         ""},
        {"not replacing an existing file",
         false,
         true,
         false,
         {unnamed, "linkat out: File exists"},
         "'out' already exists"},
        {"fallback: new", true, false, true, {no_unnamed, hidden, "renameat .out.tmp-* out: ok"}, ""},
        {"fallback: replacing", true, true, true, {no_unnamed, hidden, "renameat .out.tmp-* out: ok"}, ""},
        {"fallback: new, not replacing",
         true,
         false,
         false,
         {no_unnamed, hidden, "renameat2 .out.tmp-* out: Invalid argument", "linkat out: Operation not permitted",
          "create out: ok", "renameat .out.tmp-* out: ok"},
         ""},
        {"fallback: not replacing an existing file",
         true,
         true,
         false,
         {no_unnamed, hidden, "renameat2 .out.tmp-* out: Invalid argument", "linkat out: Operation not permitted",
          "create out: File exists"},
         "'out' already exists"},
    };
    const std::string log = dir + ".log";
    scoped_env log_env("VARQ_TEST_PUBLISH_LOG", log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_folder(".");
        fs::remove(log);
        if (c.existing) write_file("out", "earlier output");
        const snapshot before = take_snapshot(".");
        scoped_env fallback("VARQ_TEST_NO_TMPFILE", c.fallback ? "1" : "");
        std::string failure;
        try {
            atomic_output out("out", 0644);
            out.write("new output");
            out.commit(c.replace);
        } catch (const error& e) {
            failure = e.what();
            EXPECT_EQ(e.kind, error_kind::exists);
            EXPECT_EQ(e.path, "out");
        }
        EXPECT_EQ(failure, c.failure);
        std::vector<std::string> steps;
        std::istringstream lines_read(fs::exists(log) ? read_file(log) : "");
        for (std::string line; std::getline(lines_read, line);)
            steps.push_back(std::regex_replace(line, std::regex(R"(\.tmp-[0-9a-f]{12})"), ".tmp-*"));
        EXPECT_EQ(steps, c.steps);
        if (c.failure.empty())
            EXPECT_EQ(take_snapshot("."), (snapshot{{"out", "new output"}}));
        else
            EXPECT_EQ(take_snapshot("."), before);
    }
    fs::remove(log);
}

// The output's name can change while the output is written. Just before the rename that publishes it, the
// name is looked at again: a pipe put there is not replaced, and on the fallback a file put in place of the
// claimed name is not replaced either. Both fail with the reason; nothing of the output is left.
TEST_F(Faults, ANameThatChangesBeforeTheRenameIsNotReplaced) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    struct change_case {
        const char* what;
        bool fallback, replace;
        std::function<void()> meanwhile;
        std::string report;
    };
    auto fifo = [] {
        fs::remove("out");
        ASSERT_EQ(::mkfifo("out", 0600), 0);
    };
    auto other_file = [] {
        fs::remove("out");
        write_file("out", "another program's file");
    };
    const std::string not_regular = "error: 'out' is a pipe (FIFO), not a regular file (kind " +
                                    std::to_string(static_cast<int>(error_kind::not_regular)) + ")";
    const std::string exists =
        "error: 'out' already exists (kind " + std::to_string(static_cast<int>(error_kind::exists)) + ")";
    const change_case cases[] = {
        {"replacing: a pipe appears", false, true, fifo, not_regular},
        {"fallback, replacing: a pipe appears", true, true, fifo, not_regular},
        {"fallback, not replacing: another file takes the claimed name", true, false, other_file, exists},
        {"fallback, not replacing: a pipe takes the claimed name", true, false, fifo, exists},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_folder(".");
        write_file("out", "earlier output");
        if (!c.replace) fs::remove("out");
        snapshot expected;
        const std::string report = run_stopped_before_rename(
            [&] {
                if (c.fallback) ::setenv("VARQ_TEST_NO_TMPFILE", "1", 1);
                atomic_output out("out", 0644);
                out.write("new output");
                out.commit(c.replace);
            },
            [&] {
                c.meanwhile();
                expected = take_snapshot(".");
                for (auto it = expected.begin(); it != expected.end();)
                    it = it->first.starts_with(".out.tmp-") ? expected.erase(it) : std::next(it);
            });
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(take_snapshot("."), expected);
    }
}

// A protected identity replaced, whose public half cannot be published once its new key is (a folder put in
// its way meanwhile): the old identity is put back as it was, not left replaced without its public half.
TEST_F(Faults, AnIdentityWhosePublicHalfCannotBePublishedIsPutBackAsItWas) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    add_identity(open_key_store("store", true), "me", load_private_key_file(test::other_keys().private_path).get(),
                 "old passphrase", false);
    const snapshot before = take_snapshot();
    ASSERT_TRUE(before.contains("store/identities/me.pub"));
    const std::string report = run_stopped_before_rename(
        [&] { add_identity(open_key_store("store", false), "me", pri.get(), "new passphrase", true); },
        [] { fs::create_directory("store/identities/me.pub"); });
    EXPECT_TRUE(report.starts_with("error: ")) << report;
    ASSERT_TRUE(fs::is_directory("store/identities/me.pub"));
    fs::remove("store/identities/me.pub");
    snapshot after = take_snapshot();
    // The old public half could not be written back where the folder stood; the rest is as it was.
    EXPECT_FALSE(after.contains("store/identities/me.pub"));
    after["store/identities/me.pub"] = before.at("store/identities/me.pub");
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace varq
