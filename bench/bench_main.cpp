// varq-bench: varq's file encryption and decryption beside the machine's own building blocks, in one run.
// Prints a short table of throughputs, peak memory and ratios to the limits that the building blocks set;
// can write the same as JSON. It reports and never fails a run on a figure: its exit status is 0 unless it
// could not measure at all.
#include "blocks.h"

#include <varq/format.h>

#include <openssl/rand.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace varq::bench;

// Times varq's file operations in child processes and sets the results against in-memory block
// rates and other tools run in the same session. main takes the block rates first, because the
// limits derived from them divide the file figures, then makes one key pair in a scratch folder
// that the file table, the fixed-cost test and the goals share. Children report through name=value
// text on stdout, which run_child captures and field picks apart. A missing figure travels as NaN
// or infinity, which ratio prints as "-" and json_writer writes as null. Figures print as they
// arrive, while the JSON is written only at the very end.
extern char** environ;

namespace {

constexpr double mb = 1e6;  // MB/s are 10^6 bytes per second throughout
// In KiB so that it compares directly with the maxrss_kib figures: 16 * 1024 = 16384 KiB, which is
// 16 MiB.
constexpr long memory_target_kib = 16 * 1024;
constexpr const char* usage_text = R"(usage: varq-bench --driver PATH [options]
  --driver PATH    varq-bench-file, which runs one file operation per process
  --cli PATH       varq-cli, for the fixed cost of one small file (else the driver is timed instead)
  --dir DIR        where the test files go (default: /dev/shm when writable, else the temporary folder)
  --sizes LIST     file sizes, e.g. 1M,256M,1G (the default)
  --repeat N       runs of each file operation; the fastest counts (default 3)
  --json FILE      also write every figure as JSON
  --blocks-only    only the in-memory building blocks
  --goals-only     only the goals: a batch of small files, one large file in memory and on disk
  --no-goals       leave the goals out
  --batch N        files in the batch (default 1000)   --batch-size S   each one's size (default 4K)
  --big S          the large file of the goals (default 1G)
  --disk-dir DIR   where the large file goes on disk (default: the current folder)
  --quick          a short run: sizes 1M, batch 100, large file 64M, one run each
  --filter REGEX   only the building blocks whose names match (Google Benchmark's filter)
  --verbose        also print Google Benchmark's own table)";

// The member initialisers are the documented defaults. parse_args overwrites them in place, so a
// new default must be changed both here and in usage_text.
struct options {
    std::string driver, cli, dir, json, filter;
    std::vector<std::uint64_t> sizes{1ull << 20, 256ull << 20, 1ull << 30};
    int repeat = 3;
    bool blocks_only = false, verbose = false, goals = true, goals_only = false;
    std::uint64_t batch = 1000, batch_size = 4 << 10, big = 1ull << 30;
    std::string disk_dir = ".";
};

// stoull reads the leading digits and reports where it stopped; what is left must be exactly K, M,
// G or nothing. "4K" gives n = 4 and unit "K", so 4 << 10 = 4096. "4k" and "4KB" throw, and text
// without a number makes stoull itself throw; main turns either into the usage message.
std::uint64_t parse_size(const std::string& s) {
    std::size_t end = 0;
    unsigned long long n = std::stoull(s, &end);
    std::string unit = s.substr(end);
    if (unit == "K") return n << 10;
    if (unit == "M") return n << 20;
    if (unit == "G") return n << 30;
    if (unit.empty()) return n;
    throw std::invalid_argument("bad size '" + s + "'");
}

// Picks the largest binary unit that divides n exactly, so a printed size is never rounded:
// 268435456 becomes "256 MiB", while 1536 is no whole number of KiB and stays "1536 B".
std::string size_name(std::uint64_t n) {
    if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + " GiB";
    if (n >= (1ull << 20) && n % (1ull << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= (1ull << 10) && n % (1ull << 10) == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

// Options apply from left to right and a later one overwrites an earlier one. "--repeat 5 --quick"
// therefore ends with one run, while "--quick --repeat 5" keeps five.
options parse_args(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // steps past the value. It must be called exactly once per option that has a value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--driver")
            o.driver = value();
        else if (a == "--cli")
            o.cli = value();
        else if (a == "--dir")
            o.dir = value();
        else if (a == "--json")
            o.json = value();
        else if (a == "--filter")
            o.filter = value();
        else if (a == "--repeat")
            o.repeat = std::max(1, std::stoi(value()));
        else if (a == "--blocks-only")
            o.blocks_only = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--goals-only")
            o.goals_only = true;
        else if (a == "--no-goals")
            o.goals = false;
        else if (a == "--batch")
            o.batch = std::max<std::uint64_t>(1, parse_size(value()));
        else if (a == "--batch-size")
            o.batch_size = parse_size(value());
        else if (a == "--big")
            o.big = std::max<std::uint64_t>(1, parse_size(value()));
        else if (a == "--disk-dir")
            o.disk_dir = value();
        else if (a == "--quick") {
            // Only these four settings shrink. The goals still run at least three rounds, since
            // run_goals raises a smaller repeat count.
            o.sizes = {1ull << 20};
            o.batch = 100;
            o.big = 64ull << 20;
            o.repeat = 1;
        } else if (a == "--sizes") {
            // Cleared first so that the list replaces the default sizes instead of adding to them.
            // An empty item, as in "1M,,2M", reaches parse_size as empty text and throws.
            o.sizes.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(parse_size(item));
        } else
            throw std::invalid_argument("unknown option '" + a + "'");
    }
    // Checked after the loop so that --driver and --blocks-only may come in either order. The
    // building blocks run inside this process and need no driver.
    if (o.driver.empty() && !o.blocks_only) throw std::invalid_argument("--driver is needed");
    return o;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    // The first two fields of /proc/loadavg are the averages over one and five minutes. If the
    // file cannot be read both texts stay empty and the result is a single space.
    return one + " " + five;
}

// The date and time of the run, in UTC.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    // The text has a fixed shape of 20 characters and a terminator, so it fits the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    // Reached when cpuinfo cannot be read or has no "model name" line. Otherwise the first
    // processor's line is used, cut two characters after the colon's position to drop the colon
    // and the space behind it.
    return "unknown processor";
}

// A child process's result: wall time of the whole process, and what it printed.
struct child_result {
    double wall = 0;  // seconds, start to exit
    // Stays -1 until the child has been reaped; run_child then stores the exit code, or 128 plus
    // the signal number.
    int status = -1;
    std::string out;
};

// Starts args[0] without a shell or a PATH search, so it must be a path and args must not be
// empty. It collects stdout until end of file, then reaps the child. A program that cannot be
// started throws, while one that runs and fails is only visible in status, which each caller has
// to check.
child_result run_child(const std::vector<std::string>& args, bool quiet_stderr = false) {
    int pipe_fd[2];
    // Close-on-exec keeps both pipe ends out of the started program. The dup2 action below gives
    // it a copy of the write end as descriptor 1, and that copy does not carry the flag.
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // posix_spawn wants pointers to non-const char. They borrow the strings in args, which outlive
    // the call, and the null pointer added afterwards marks the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the spawn so that creating and loading the process counts in the wall time,
    // which is what the fixed-cost comparison is about.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fd[1]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc). The read
    // end must be closed here because the throw skips the normal path below.
    if (rc != 0) {
        ::close(pipe_fd[0]);
        throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
    }
    child_result r;
    char buf[512];
    // Ends when the last copy of the write end is closed, which is why the parent gave up its own
    // copy above; with it open, read would wait forever. The pipe is drained before waitpid
    // because a child that fills the pipe blocks until someone reads, and would then never exit.
    for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL,
    // number 9, gives 137. The result is nonzero, so callers treat it as a failure.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Reads the number after the first "name=" in the output: from "seconds=1.25" the name "seconds"
// gives 1.25. A missing name gives NaN, which callers test for or let paired::add drop. The search
// is for plain text, so an earlier longer name with the same ending would match too.
double field(const std::string& out, const std::string& name) {
    auto at = out.find(name + "=");
    if (at == std::string::npos) return NAN;
    return std::atof(out.c_str() + at + name.size() + 1);
}

// One file operation's best run.
struct file_figure {
    // Infinity lets std::min in record accept the first successful run without a special case, and
    // marks a figure that has had none.
    double seconds = INFINITY;  // the core call alone, fastest run
    long maxrss_kib = 0;        // highest peak over the runs
    bool ok = true;
    // Decimal megabytes: 268435456 bytes in 0.5 s are about 537 MB/s. Without a successful run the
    // rate is 0, which ratio prints as "-" and the target verdict calls not measured.
    double mbps(std::uint64_t bytes) const {
        return std::isfinite(seconds) ? static_cast<double>(bytes) / seconds / mb : 0;
    }
};

// Folds one run into the figure, keeping the fastest time and the highest memory peak. A single
// failed run clears ok for good but leaves the earlier best time alone, so the row still prints
// and main adds a note below it.
void record(file_figure& f, const child_result& r) {
    double s = field(r.out, "seconds");
    if (r.status != 0 || std::isnan(s)) {
        f.ok = false;
        return;
    }
    f.seconds = std::min(f.seconds, s);
    f.maxrss_kib = std::max(f.maxrss_kib, static_cast<long>(field(r.out, "maxrss_kib")));
}

// Writes in pieces of at most 1 MiB, so a file of many GiB costs no more memory than a small one.
// Size 0 skips the loop and leaves an empty file.
void write_random_file(const std::string& path, std::uint64_t size) {
    std::vector<unsigned char> buf(1 << 20);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    // A stream that has failed stays failed, so one test after the loop also catches a failed open
    // or an earlier failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Compares block by block without asking for the sizes first; a difference in length shows as
// unequal gcount values. For two equal files of 1.5 MiB the rounds read 1 MiB, 0.5 MiB and 0
// bytes, and the last one returns true.
bool same_files(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
}

// Works on a copy, so the caller's round order survives. With an even count it takes the upper of
// the two middle values: {1, 2, 3, 4} gives index 2 and so 3. An empty list gives NaN. The input
// must hold no NaN, which would break the sort's ordering; paired::add keeps them out.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

// Creates a new folder with a unique name under the wanted base, or under /dev/shm or the
// temporary folder when none is given. As the folder is always newly made, scratch_dir can delete
// it whole without touching anything that was in the base before.
std::string choose_dir(const std::string& wanted) {
    std::string base = wanted;
    if (base.empty()) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string templ = base + "/varq-bench-XXXXXX";
    // mkdtemp replaces the six X characters inside templ itself, so templ holds the real path
    // afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a folder in " + base);
    return templ;
}

// Removes the bench folder and its big files whatever happens.
struct scratch_dir {
    // The object owns this folder, so it must not be copied: the copy's destructor would delete
    // the files while the original is still in use.
    std::string path;
    ~scratch_dir() {
        // With an error code, remove_all reports file system errors without throwing. An exception
        // leaving a destructor would end the program, possibly while another one is being handled.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// "tmpfs" when `dir` lives in memory, where writing costs no disk time; else "disk".
std::string storage_kind(const std::string& dir) {
    struct statfs st {};
    // When statfs fails the folder counts as disk, as does any file system other than tmpfs.
    if (::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC) return "tmpfs, in memory";
    return "disk";
}

std::string fmt(double v, int decimals = 0) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Zero, negative, NaN and infinite values all mean that there is no usable figure and print as
// "-"; 0.8 prints as "0.80".
std::string ratio(double v) { return std::isfinite(v) && v > 0 ? fmt(v, 2) : "-"; }

// Collects only the members of one flat JSON object; main adds the braces when it writes the file.
// Keys and texts go in without escaping, so they must contain no quotes, backslashes or control
// characters.
struct json_writer {
    std::ostringstream s;
    bool first = true;
    void key(const std::string& k) {
        // The comma goes before each member except the first, so nothing has to be undone after
        // the last one.
        s << (first ? "" : ",") << "\n  \"" << k << "\": ";
        first = false;
    }
    void num(const std::string& k, double v) {
        key(k);
        // JSON has no notation for NaN or infinity, so a figure that was not measured becomes null
        // and its key stays present.
        if (std::isfinite(v))
            s << v;
        else
            s << "null";
    }
    void str(const std::string& k, const std::string& v) {
        key(k);
        s << '"' << v << '"';
    }
};

// ---- The goals: a batch of small files through varq-cli, one large file in memory and on disk ----

// A figure measured once per round beside its reference; the ratios of the rounds are what counts.
struct paired {
    // The three lists grow together, so index i is the same accepted round in each.
    std::vector<double> ratios;
    std::vector<double> values, references;
    void add(double value, double reference) {
        // Drops the whole pair when either side is missing, which keeps the lists aligned and
        // division by zero out. A failed run, whose seconds are NaN, thus removes its round
        // instead of spoiling the median.
        if (!std::isfinite(value) || !std::isfinite(reference) || reference <= 0) return;
        values.push_back(value);
        references.push_back(reference);
        ratios.push_back(value / reference);
    }
    // The median of the per-round ratios, not the ratio of the medians, so load that slows both
    // sides of a round largely cancels out. Values 2, 4, 9 beside references 2, 1, 3 give ratios
    // 1, 4, 3 and the median 3, whereas the medians 4 and 2 would give 2.
    double ratio() const { return median(ratios); }
    std::string range() const {
        if (ratios.empty()) return "-";
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        return fmt(*lo, 2) + "-" + fmt(*hi, 2);
    }
};

// What openssl speed prints for one algorithm: the first number after `label` on its line. Timed by the
// clock on the wall (-elapsed), as varq's runs are, so that both see the same load of the machine.
double openssl_speed_number(const std::vector<std::string>& args, const std::string& label) {
    std::vector<std::string> cmd{"/usr/bin/openssl", "speed", "-elapsed", "-seconds", "1"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    child_result r = run_child(cmd, true);
    std::istringstream lines(r.out);
    double value = NAN;
    // rfind with position 0 tests whether the line starts with the label. atof then skips the
    // padding and stops at the unit letter, so "rsa 2048 bits 0.000500s" yields 0.0005. If several
    // lines match, the last one counts; if none does, the result stays NaN.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(label, 0) == 0) value = std::atof(line.c_str() + label.size());
    return value;
}
// Seconds of one RSA-2048 private-key operation.
double openssl_rsa_private_seconds() { return openssl_speed_number({"rsa2048"}, "rsa 2048 bits"); }
// MB/s of HMAC-SHA256 and of AES-128-CBC encryption over 16 KiB buffers (openssl prints 1000s of bytes/s).
double openssl_hmac_mbps() {
    // openssl prints thousands of bytes per second with a trailing "k": 2000000.00k is 2e9
    // bytes/s, and so 2000 MB/s.
    return openssl_speed_number({"-bytes", "16384", "-hmac", "sha256"}, "hmac(sha256)") * 1e3 / mb;
}
double openssl_aes_mbps() {
    return openssl_speed_number({"-bytes", "16384", "-evp", "aes-128-cbc"}, "AES-128-CBC") * 1e3 / mb;
}

// One program run through the driver, which reports its time and peak memory.
struct program_run {
    double seconds = NAN;
    long maxrss_kib = 0;
    bool ok = false;
};

// Has the driver start the program, so that time and peak memory are those the driver reports.
// Success needs both the driver's own exit status and the "status" field it prints to be 0; a
// missing field is NaN, which does not equal 0. On failure seconds stays NaN, and paired::add then
// drops the round.
program_run run_program(const std::string& driver, const std::vector<std::string>& args) {
    std::vector<std::string> cmd{driver, "run"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    child_result r = run_child(cmd);
    program_run p;
    p.ok = r.status == 0 && field(r.out, "status") == 0;
    if (p.ok) p.seconds = field(r.out, "seconds");
    p.maxrss_kib = static_cast<long>(field(r.out, "maxrss_kib"));
    return p;
}

// Clears one kind of output from a batch folder between rounds, so that each timed run creates its
// files anew. The sources survive because their names, such as f000007, lack the ending.
void remove_ending(const std::string& dir, const std::string& ending) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().string();
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            fs::remove(e.path());
    }
}

// Pushes a file's cached pages to the disk, so that writing them back does not fall into a later
// timed run. A read-only descriptor is enough for fsync, and a file that cannot be opened is
// skipped.
void fsync_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A throw-away GnuPG home with one RSA-2048 key for encryption, or none when gpg is missing or fails.
struct gpg_home {
    std::string home, gpg = "/usr/bin/gpg";
    bool ok = false;
    // Leaves ok false when gpg is not executable or makes no key; run_goals then skips every gpg
    // run and falls back to a fixed reference for encryption.
    explicit gpg_home(const std::string& dir) : home(dir) {
        if (::access(gpg.c_str(), X_OK) != 0) return;
        fs::create_directories(home);
        // gpg warns about a home folder that other users can access, so only the owner keeps
        // rights to it.
        fs::permissions(home, fs::perms::owner_all);
        // The empty passphrase together with --batch creates the key without a prompt, which would
        // otherwise stall the run.
        child_result r = run_child({gpg, "--homedir", home, "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                                    "varq bench <bench@varq.invalid>", "rsa2048", "encr", "never"});
        ok = r.status == 0;
    }
    ~gpg_home() {
        // gpg starts an agent for this home that keeps running after the command ends. It is
        // stopped while the home still exists: the object lives in run_goals, and main's scratch
        // folder is removed only after that has returned.
        if (::access("/usr/bin/gpgconf", X_OK) == 0)
            run_child({"/usr/bin/gpgconf", "--homedir", home, "--kill", "gpg-agent"});
    }
    // The options shared by each gpg run. They rule out questions: --yes permits overwriting,
    // loopback with an empty passphrase replaces the PIN window, and the trust settings accept the
    // new key without consulting or updating the trust database.
    std::vector<std::string> base() const {
        return {gpg,
                "--homedir",
                home,
                "--batch",
                "--quiet",
                "--yes",
                "--no-auto-check-trustdb",
                "--trust-model",
                "always",
                "--pinentry-mode",
                "loopback",
                "--passphrase",
                ""};
    }
};

// A throw-away age identity (X25519), or none when age is missing or fails. age runs as a whole process,
// its output then flushed to disk as varq's are (sync FILE, which costs nothing in memory).
struct age_tool {
    std::string age = "/usr/bin/age", keygen = "/usr/bin/age-keygen", identity, recipient;
    bool ok = false;
    explicit age_tool(const std::string& dir) : identity(dir + "/age-identity.txt") {
        if (::access(age.c_str(), X_OK) != 0 || ::access(keygen.c_str(), X_OK) != 0) return;
        // The first call writes the secret identity to the file; the second derives the public
        // recipient from it. Decryption uses the file, encryption the recipient text.
        if (run_child({keygen, "-o", identity}, true).status != 0) return;
        child_result r = run_child({keygen, "-y", identity}, true);
        // Keeps the first line without its newline, which would otherwise become part of the -r
        // argument.
        recipient = r.out.substr(0, r.out.find('\n'));
        ok = r.status == 0 && !recipient.empty();
    }
    // Seconds to encrypt (or decrypt) `in` into `out`, flush included; NaN when it failed.
    double run(const std::string& driver, bool encrypt, const std::string& in, const std::string& out) const {
        std::error_code ec;
        // Removed before the timing starts so that age creates a new file. The error code is
        // ignored because in the first round there is nothing to remove.
        fs::remove(out, ec);
        std::vector<std::string> cmd{age};
        if (encrypt)
            cmd.insert(cmd.end(), {"-r", recipient});
        else
            cmd.insert(cmd.end(), {"-d", "-i", identity});
        cmd.insert(cmd.end(), {"-o", out, in});
        program_run a = run_program(driver, cmd);
        // The flush is a process of its own, so its time is added to age's: 1.8 s and 0.3 s count
        // as 2.1 s. If either fails the sum would be misleading, and the caller gets NaN instead.
        program_run f = run_program(driver, {"/usr/bin/sync", out});
        return a.ok && f.ok ? a.seconds + f.seconds : NAN;
    }
};

// varq's times beside age's; with `goal`, encrypting has the goal of taking no longer than age.
void print_beside_age(const age_tool& age, const paired& enc, const paired& dec, bool goal) {
    if (!age.ok) {
        std::printf("    beside age: not measured, %s is missing or could not make a key\n", age.age.c_str());
        return;
    }
    std::printf("    beside age (%s, then sync FILE), time of varq / time of age:\n", age.age.c_str());
    auto line = [](const char* what, const paired& p, const char* verdict) {
        std::printf("      %s  %6.2f s   age %6.2f s   ratio %s (%s)%s\n", what, median(p.values), median(p.references),
                    ratio(p.ratio()).c_str(), p.range().c_str(), verdict);
    };
    const bool met = std::isfinite(enc.ratio()) && enc.ratio() <= 1;
    // The verdict is left out both when this comparison has no goal and when no round was
    // measured; without the second test an empty result would print as a goal missed.
    line("encrypt", enc, !goal || enc.ratios.empty() ? "" : (met ? ", goal <= 1: met" : ", goal <= 1: NOT met"));
    line("decrypt", dec, "");
}

// Runs three comparisons: the batch, one large file in dir, and one large file on disk. In each
// round varq and its references run one after another, so both see similar load. It expects an
// existing key pair and leaves dir's removal to the caller, but deletes the large files early to
// free space.
void run_goals(const options& opt, const std::string& dir, const std::string& pub, const std::string& pri,
               json_writer& json) {
    const bool have_cli = !opt.cli.empty() && ::access(opt.cli.c_str(), X_OK) == 0;
    if (!have_cli) {
        std::printf("\nGoals: left out, varq-cli was not given (--cli)\n");
        return;
    }
    // At least three rounds, even with --quick or --repeat 1, so that one disturbed round cannot
    // set the median alone.
    const int rounds = std::max(opt.repeat, 3);
    // at_most gives the direction: times and memory must stay at or below the target, throughput
    // ratios at or above it. With target 0.90 and at_most false, 0.92 is met and 0.88 is not.
    auto verdict = [](double r, double target, bool at_most) {
        if (!std::isfinite(r) || r <= 0) return "not measured";
        return (at_most ? r <= target : r >= target) ? "met" : "NOT met";
    };

    // The batch: varq-cli over every file in one command, beside gpg over the same files and openssl's
    // RSA figure, round after round.
    const std::uint64_t n = opt.batch;
    const std::string batch_dir = dir + "/batch", gpg_dir = dir + "/batch-gpg";
    fs::create_directories(batch_dir);
    fs::create_directories(gpg_dir);
    std::vector<std::string> plain, gpg_plain;
    // Both tools get the same bytes in folders of their own, so clearing one tool's outputs never
    // touches the other's. The name carries the leading slash and six padded digits: i = 7 gives
    // "/f000007".
    for (std::uint64_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%06llu", static_cast<unsigned long long>(i));
        plain.push_back(batch_dir + name);
        gpg_plain.push_back(gpg_dir + name);
        write_random_file(plain.back(), opt.batch_size);
        fs::copy_file(plain.back(), gpg_plain.back());
    }
    std::vector<std::string> encrypted;
    for (const auto& p : plain) encrypted.push_back(p + std::string(varq::encrypted_suffix));
    std::vector<std::string> gpg_encrypted;
    for (const auto& p : gpg_plain) gpg_encrypted.push_back(p + ".gpg");
    gpg_home gpg(dir + "/gnupg");
    const age_tool age(dir);

    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    paired enc_vs_gpg, enc_vs_fixed, dec_vs_rsa;
    paired dec_vs_gpg;
    long batch_rss = 0;
    bool batch_ok = true;
    for (int r = 0; r < rounds; ++r) {
        remove_ending(batch_dir, std::string(varq::encrypted_suffix));
        program_run e = run_program(opt.driver, with({opt.cli, "encrypt", "-q", "-k", pub}, plain));
        // The time of the whole command spread over its files, in milliseconds: 2.5 s for 1000
        // files is 2.5 ms each. Process start is included, so a larger batch dilutes it.
        const double e_ms = e.seconds / static_cast<double>(n) * 1e3;
        // Recorded even when gpg is present, because the printed fallback and the JSON value for
        // batch encryption both read this pair. 0.4 ms against the fixed 0.5 ms gives the ratio
        // 0.8.
        enc_vs_fixed.add(e_ms, 0.5);
        if (gpg.ok) {
            remove_ending(gpg_dir, ".gpg");
            program_run g = run_program(
                opt.driver, with(with(gpg.base(), {"-r", "bench@varq.invalid", "--encrypt-files"}), gpg_plain));
            enc_vs_gpg.add(e_ms, g.seconds / static_cast<double>(n) * 1e3);
        }
        remove_ending(batch_dir, std::string(varq::decrypted_suffix));
        // Reads the files that this round's encryption has just written, so the encrypt step has
        // to come first.
        program_run d = run_program(opt.driver, with({opt.cli, "decrypt", "-q", "-k", pri}, encrypted));
        const double rsa = openssl_rsa_private_seconds();
        dec_vs_rsa.add(d.seconds / static_cast<double>(n) * 1e3, rsa * 1e3);
        if (gpg.ok) {
            // gpg derives each output name by dropping ".gpg", so it writes over its own source
            // files with the same content. The --yes in base() is what lets it do so without
            // asking.
            program_run g = run_program(opt.driver, with(with(gpg.base(), {"--decrypt-files"}), gpg_encrypted));
            dec_vs_gpg.add(d.seconds / static_cast<double>(n) * 1e3, g.seconds / static_cast<double>(n) * 1e3);
        }
        // Covers varq's runs only; a failed gpg run just loses its own ratio.
        batch_ok = batch_ok && e.ok && d.ok;
        batch_rss = std::max({batch_rss, e.maxrss_kib, d.maxrss_kib});
    }
    // Compares the first and the last file as samples of the whole batch. parse_args keeps the
    // batch at one file or more, so front and back exist.
    batch_ok = batch_ok && same_files(plain.front(), encrypted.front() + std::string(varq::decrypted_suffix)) &&
               same_files(plain.back(), encrypted.back() + std::string(varq::decrypted_suffix));
    // One file of the batch alone, for the memory a batch may take.
    long one_rss = 0;
    {
        // The old outputs go first so that the single-file runs create theirs anew, as the batch
        // runs did. The encrypted file has to be rebuilt before it can be decrypted.
        fs::remove(encrypted.front());
        program_run e = run_program(opt.driver, {opt.cli, "encrypt", "-q", "-k", pub, plain.front()});
        fs::remove(encrypted.front() + std::string(varq::decrypted_suffix));
        program_run d = run_program(opt.driver, {opt.cli, "decrypt", "-q", "-k", pri, encrypted.front()});
        one_rss = std::max(e.maxrss_kib, d.maxrss_kib);
    }
    // Frees the space before the large files are written, which matters when dir is in memory.
    fs::remove_all(batch_dir);
    fs::remove_all(gpg_dir);

    std::printf("\nGoals, measured side by side in %d rounds (median ratio, range over the rounds)\n", rounds);
    std::printf("  Batch of %llu x %s in %s (%s), varq-cli, one command each way%s\n",
                static_cast<unsigned long long>(n), size_name(opt.batch_size).c_str(), dir.c_str(),
                storage_kind(dir).c_str(), batch_ok ? "" : " (a run failed or a file differs)");
    if (gpg.ok) {
        std::printf(
            "    encrypt  %7.3f ms per file   gpg --encrypt-files (RSA-2048) %7.3f ms   ratio %s (%s), goal <= 1: %s\n",
            median(enc_vs_gpg.values), median(enc_vs_gpg.references), ratio(enc_vs_gpg.ratio()).c_str(),
            enc_vs_gpg.range().c_str(), verdict(enc_vs_gpg.ratio(), 1, true));
    } else {
        std::printf("    encrypt  %7.3f ms per file   (no gpg) fixed 0.5 ms   ratio %s (%s), goal <= 1: %s\n",
                    median(enc_vs_fixed.values), ratio(enc_vs_fixed.ratio()).c_str(), enc_vs_fixed.range().c_str(),
                    verdict(enc_vs_fixed.ratio(), 1, true));
    }
    std::printf(
        "    decrypt  %7.3f ms per file   openssl speed rsa2048, one private operation %7.3f ms   ratio %s "
        "(%s), goal <= 0.65: %s\n",
        median(dec_vs_rsa.values), median(dec_vs_rsa.references), ratio(dec_vs_rsa.ratio()).c_str(),
        dec_vs_rsa.range().c_str(), verdict(dec_vs_rsa.ratio(), 0.65, true));
    if (gpg.ok)
        std::printf("             beside gpg --decrypt-files (RSA-2048) %7.3f ms per file   ratio %s (%s)\n",
                    median(dec_vs_gpg.references), ratio(dec_vs_gpg.ratio()).c_str(), dec_vs_gpg.range().c_str());
    else
        std::printf("    beside GnuPG: not measured, %s is missing or could not make a key\n", gpg.gpg.c_str());
    // Without a memory figure for the single file the ratio is NaN, and verdict reports it as not
    // measured. Otherwise 10.2 MiB for the batch against 10.0 MiB gives 1.02, within the goal of
    // 1.05.
    const double rss_ratio = one_rss > 0 ? static_cast<double>(batch_rss) / static_cast<double>(one_rss) : NAN;
    std::printf("    memory   peak RSS of the batch %.1f MiB, of one file %.1f MiB   ratio %s, goal <= 1.05: %s\n",
                static_cast<double>(batch_rss) / 1024, static_cast<double>(one_rss) / 1024, ratio(rss_ratio).c_str(),
                verdict(rss_ratio, 1.05, true));
    std::fflush(stdout);
    json.num("goal/batch-encrypt-ms", median(enc_vs_fixed.values));
    json.num("goal/batch-encrypt-gpg-ratio", enc_vs_gpg.ratio());
    json.num("goal/batch-decrypt-ms", median(dec_vs_rsa.values));
    json.num("goal/batch-decrypt-rsa-ratio", dec_vs_rsa.ratio());
    json.num("goal/batch-decrypt-gpg-ratio", dec_vs_gpg.ratio());
    json.num("goal/batch-peak-rss-ratio", rss_ratio);

    // One large file in memory: varq's decryption beside HMAC-SHA256 and its encryption beside AES-128-CBC
    // (its two-processor limits), each measured by openssl speed in the same round.
    {
        const std::string file = dir + "/big", enc = file + std::string(varq::encrypted_suffix),
                          clear = enc + std::string(varq::decrypted_suffix);
        const std::string age_enc = file + ".age", age_clear = age_enc + ".clear";
        write_random_file(file, opt.big);
        paired dec, encr, enc_age, dec_age;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(enc);
            child_result e = run_child({opt.driver, "encrypt", pub, file});
            const double aes = openssl_aes_mbps();
            const double e_s = e.status == 0 ? field(e.out, "seconds") : NAN;
            // A throughput ratio, so higher is better, while the age pairs hold seconds, where
            // lower is better. A failed run makes e_s NaN, the rate becomes NaN too, and add drops
            // the pair.
            encr.add(static_cast<double>(opt.big) / e_s / mb, aes);
            if (age.ok) enc_age.add(e_s, age.run(opt.driver, true, file, age_enc));
            fs::remove(clear);
            child_result d = run_child({opt.driver, "decrypt", pri, enc});
            const double hmac = openssl_hmac_mbps();
            const double d_s = d.status == 0 ? field(d.out, "seconds") : NAN;
            dec.add(static_cast<double>(opt.big) / d_s / mb, hmac);
            // Decrypts the file that age wrote earlier in this round, so the order of the two age
            // runs matters.
            if (age.ok) dec_age.add(d_s, age.run(opt.driver, false, age_enc, age_clear));
            fs::remove(age_clear);
        }
        for (const auto& f : {file, enc, clear, age_enc}) fs::remove(f);
        std::printf("  One %s file in %s\n", size_name(opt.big).c_str(), storage_kind(dir).c_str());
        std::printf(
            "    decrypt  %6.0f MB/s   openssl speed -hmac sha256 %6.0f MB/s   ratio %s (%s), goal >= 0.90: %s\n",
            median(dec.values), median(dec.references), ratio(dec.ratio()).c_str(), dec.range().c_str(),
            verdict(dec.ratio(), 0.90, false));
        std::printf(
            "    encrypt  %6.0f MB/s   openssl speed aes-128-cbc  %6.0f MB/s   ratio %s (%s), "
            "goal >= 0.78 (its ratio before the batch work): %s\n",
            median(encr.values), median(encr.references), ratio(encr.ratio()).c_str(), encr.range().c_str(),
            verdict(encr.ratio(), 0.78, false));
        print_beside_age(age, enc_age, dec_age, true);
        std::fflush(stdout);
        json.num("goal/memory-decrypt-hmac-ratio", dec.ratio());
        json.num("goal/memory-encrypt-aes-ratio", encr.ratio());
        json.num("goal/memory-encrypt-age-ratio", enc_age.ratio());
        json.num("goal/memory-decrypt-age-ratio", dec_age.ratio());
    }

    // One large file on disk: varq beside dd writing the same output bytes with an fsync at the end.
    {
        // A second scratch folder, normally on a real disk, that lives only for this block; its
        // destructor removes the large files even when a run throws.
        scratch_dir disk{choose_dir(opt.disk_dir)};
        const std::string file = disk.path + "/big", enc = file + std::string(varq::encrypted_suffix),
                          clear = enc + std::string(varq::decrypted_suffix), copy = disk.path + "/copy";
        write_random_file(file, opt.big);
        // Without this the first timed run would share the disk with the write-back of the source
        // file just created.
        fsync_path(file);
        // Times a plain copy of `from` as the cost of writing that many bytes. The old copy is
        // removed and pending writes are flushed first, so neither counts, while conv=fsync puts
        // dd's own flush inside the time. A failure returns NaN.
        auto dd = [&](const std::string& from) {
            fs::remove(copy);
            ::sync();
            program_run p = run_program(
                opt.driver, {"/usr/bin/dd", "if=" + from, "of=" + copy, "bs=1M", "conv=fsync", "status=none"});
            return p.seconds;
        };
        const std::string age_enc = file + ".age", age_clear = age_enc + ".clear";
        paired dec, encr, enc_age, dec_age;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(enc);
            ::sync();
            child_result e = run_child({opt.driver, "encrypt", pub, file});
            const double e_s = e.status == 0 ? field(e.out, "seconds") : NAN;
            // dd copies the encrypted file, since that is as many bytes as varq has just written.
            // For decryption below it copies the plain file for the same reason.
            encr.add(e_s, dd(enc));
            if (age.ok) {
                ::sync();
                enc_age.add(e_s, age.run(opt.driver, true, file, age_enc));
            }
            fs::remove(clear);
            ::sync();
            child_result d = run_child({opt.driver, "decrypt", pri, enc});
            const double d_s = d.status == 0 ? field(d.out, "seconds") : NAN;
            dec.add(d_s, dd(file));
            if (age.ok) {
                fs::remove(age_clear);
                ::sync();
                dec_age.add(d_s, age.run(opt.driver, false, age_enc, age_clear));
            }
        }
        std::printf("  One %s file on %s (%s)\n", size_name(opt.big).c_str(), storage_kind(disk.path).c_str(),
                    disk.path.c_str());
        std::printf("    encrypt  %6.2f s   dd + fsync of its output %6.2f s   ratio %s (%s), goal <= 1.25: %s\n",
                    median(encr.values), median(encr.references), ratio(encr.ratio()).c_str(), encr.range().c_str(),
                    verdict(encr.ratio(), 1.25, true));
        std::printf("    decrypt  %6.2f s   dd + fsync of its output %6.2f s   ratio %s (%s), goal <= 1.25: %s\n",
                    median(dec.values), median(dec.references), ratio(dec.ratio()).c_str(), dec.range().c_str(),
                    verdict(dec.ratio(), 1.25, true));
        print_beside_age(age, enc_age, dec_age, false);
        std::fflush(stdout);
        json.num("goal/disk-encrypt-dd-ratio", encr.ratio());
        json.num("goal/disk-decrypt-dd-ratio", dec.ratio());
        json.num("goal/disk-encrypt-age-ratio", enc_age.ratio());
        json.num("goal/disk-decrypt-age-ratio", dec_age.ratio());
    }
}

}  // namespace

// Returns 2 for bad arguments, 1 when a measurement cannot be carried out, and 0 otherwise, even
// if targets were missed or single runs failed.
int main(int argc, char** argv) {
    options opt;
    try {
        opt = parse_args(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "varq-bench: " << e.what() << "\n" << usage_text << "\n";
        return 2;
    }
    try {
        json_writer json;
        struct utsname un {};
        ::uname(&un);
        std::string load_before = load_average();
        const std::string date = utc_now();
        std::printf("varq benchmark, %s: %s, %ld processors, Linux %s, load average %s\n", date.c_str(),
                    cpu_model().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), un.release, load_before.c_str());
        json.str("date", date);
        std::printf(
            "MB/s are 10^6 bytes per second: of plaintext for varq; of binary data for the building blocks "
            "(base64: bytes encoded, bytes decoded).\n\n");
        // Output to a pipe or file is held in a buffer, so each section is flushed when done to be
        // visible during a long run.
        std::fflush(stdout);

        // The limits that the building blocks set.
        double aes_enc = NAN, aes_dec = NAN, hmac = NAN, serial_enc = NAN, serial_dec = NAN;
        // With --goals-only all five limits stay NaN. Nothing reads them then, because the file
        // table is skipped as well.
        if (!opt.goals_only) {
            // The building blocks, in memory.
            block_results blocks = run_blocks(opt.filter, 0.3, 3, opt.verbose);
            // Gives a block's rate in MB/s, or NaN when the filter left it out. The NaN carries
            // through the limit formulas, so ratios that depend on it print as "-".
            auto block = [&](const std::string& name) {
                auto it = blocks.rates.find(name);
                return it == blocks.rates.end() ? NAN : it->second / mb;
            };
            std::string best_b64 = "avx512";
            // Tries the instruction sets from widest to narrowest and stops at the first that was
            // measured; with only avx2 and scalar results it picks avx2. If none was measured the
            // initial name stays and block returns NaN for it.
            for (const char* isa : {"avx512", "avx2", "scalar"})
                if (blocks.rates.count(std::string("varq/base64url-encode/") + isa)) {
                    best_b64 = isa;
                    break;
                }
            aes_enc = block("openssl/aes-128-cbc-encrypt");
            aes_dec = block("openssl/aes-128-cbc-decrypt");
            hmac = block("openssl/hmac-sha256");
            const double b64_enc = block("varq/base64url-encode/" + best_b64),
                         b64_dec = block("varq/base64url-decode/" + best_b64);
            // On one thread each byte passes through all three stages, so the times per byte add
            // up and the rate is the inverse of the sum. Stages at 1000, 2000 and 10000 MB/s give
            // 1 / (0.001 + 0.0005 + 0.0001) = 625 MB/s.
            serial_enc = 1 / (1 / aes_enc + 1 / hmac + 1 / b64_enc);
            serial_dec = 1 / (1 / aes_dec + 1 / hmac + 1 / b64_dec);

            std::printf("Building blocks, in memory, 1 MiB buffers, one thread (Google Benchmark, best of 3)   MB/s\n");
            for (const auto& [name, bps] : blocks.rates) {
                // The engine's rates are left for the table below, where each stands beside its
                // own limit.
                if (name.rfind("varq/engine", 0) == 0) continue;
                std::printf("  %-44s %8.0f\n", name.c_str(), bps / mb);
                json.num("block/" + name, bps / mb);
            }
            for (const auto& [name, seconds] : blocks.seconds) {
                std::printf("  %-44s %8.2f ms per key\n", name.c_str(), seconds * 1e3);
                json.num("block/" + name + "-ms", seconds * 1e3);
            }
            std::printf("  %-44s %8.0f   1/(1/AES-CBC-enc + 1/HMAC + 1/base64url-enc)\n", "serial limit, encryption",
                        serial_enc);
            std::printf("  %-44s %8.0f   1/(1/AES-CBC-dec + 1/HMAC + 1/base64url-dec)\n", "serial limit, decryption",
                        serial_dec);
            std::printf("  %-44s %8.0f   AES-128-CBC encryption, one chain\n", "two-processor limit, encryption",
                        aes_enc);
            std::printf("  %-44s %8.0f   HMAC-SHA256, one chain\n", "two-processor limit, decryption", hmac);
            std::printf(
                "\nvarq's token engine, in memory (64 MiB, content copied in, text dropped)       MB/s   ratio to its "
                "limit\n");
            for (const char* dir : {"encrypt", "decrypt"})
                for (const char* how : {"one-thread", "pipelined"}) {
                    std::string name = std::string("varq/engine-") + dir + "/" + how;
                    double v = block(name);
                    if (std::isnan(v)) continue;
                    bool enc = dir[0] == 'e', one = how[0] == 'o';
                    // One thread is held to the sum of all stages, the pipeline to the one stage
                    // that cannot be split: CBC encryption needs the previous ciphertext block,
                    // and HMAC-SHA256 its previous state. "decrypt/pipelined" is therefore
                    // measured against hmac.
                    double limit = one ? (enc ? serial_enc : serial_dec) : (enc ? aes_enc : hmac);
                    std::printf("  %-44s %8.0f   %s of the %s limit\n", name.c_str(), v, ratio(v / limit).c_str(),
                                one ? "serial" : "two-processor");
                    json.num("engine/" + std::string(dir) + "/" + how, v);
                }
            json.num("limit/serial-encrypt", serial_enc);
            json.num("limit/serial-decrypt", serial_dec);
            json.num("limit/aes-128-cbc-encrypt", aes_enc);
            json.num("limit/hmac-sha256", hmac);
            std::fflush(stdout);
        }
        if (!opt.blocks_only) {
            // Holds the keys and test files for the table, the fixed-cost test and the goals, and
            // is removed when this block ends, also by an exception.
            scratch_dir scratch{choose_dir(opt.dir)};
            const std::string& dir = scratch.path;
            child_result keys = run_child({opt.driver, "keygen", dir});
            if (keys.status != 0) throw std::runtime_error("the driver could not make a key pair");
            std::istringstream names(keys.out);
            std::string pri, pub;
            // The driver prints the private key's path on the first line and the public key's on
            // the second, so the order of these two reads matters.
            std::getline(names, pri);
            std::getline(names, pub);

            if (!opt.goals_only) {
                std::printf(
                    "\nvarq file to file, files in %s (%s): fastest of %d runs, peak resident memory of any run\n",
                    dir.c_str(), storage_kind(dir).c_str(), opt.repeat);
                std::printf("  %-8s %-8s %10s %7s %10s %7s %10s\n", "size", "", "1 CPU", "/serial", "2 CPUs", "/chain",
                            "peak RSS");
                long worst_rss = 0;
                // Infinity marks a target for which no file was large enough; verdict then answers
                // "not measured".
                double worst_ratio[4] = {INFINITY, INFINITY, INFINITY, INFINITY};  // enc-1, dec-1, enc-2, dec-2
                for (std::uint64_t size : opt.sizes) {
                    std::string file = dir + "/random-" + std::to_string(size);
                    std::string enc = file + std::string(varq::encrypted_suffix);
                    std::string clear = enc + std::string(varq::decrypted_suffix);
                    write_random_file(file, size);
                    file_figure e1, d1, e2, d2;
                    // Each run writes a new output, as a user's usually does (replacing one also frees the old file's
                    // pages inside the timed call).
                    auto encrypt = [&](file_figure& f, const char* cpus) {
                        fs::remove(enc);
                        record(f, run_child({opt.driver, "encrypt", pub, file, "--cpus", cpus}));
                    };
                    auto decrypt = [&](file_figure& f, const char* cpus) {
                        fs::remove(clear);
                        record(f, run_child({opt.driver, "decrypt", pri, enc, "--cpus", cpus}));
                    };
                    for (int r = 0; r < opt.repeat; ++r) {
                        // Encryption comes first because each decryption reads the file written
                        // just before it. Alternating the variants within a repeat, instead of
                        // finishing one before the next, spreads passing load over all four.
                        encrypt(e2, "2");
                        decrypt(d2, "2");
                        encrypt(e1, "1");
                        decrypt(d1, "1");
                    }
                    // Only the last decrypted file, from the run on one CPU, is still there to
                    // compare; the other runs are judged by their status alone.
                    bool same = e1.ok && d1.ok && e2.ok && d2.ok && same_files(file, clear);
                    // Removed before the next size so that large files do not pile up, which would
                    // use up memory when dir is on tmpfs.
                    fs::remove(file);
                    fs::remove(enc);
                    fs::remove(clear);
                    // Prints and records one direction at one size. k is 0 for encryption and 1
                    // for decryption; the result on one CPU goes to worst_ratio[k], the one on two
                    // CPUs to worst_ratio[k + 2].
                    auto row = [&](const char* op, const file_figure& one, const file_figure& two, double serial,
                                   double chain, int k) {
                        double v1 = one.mbps(size), v2 = two.mbps(size);
                        long rss = std::max(one.maxrss_kib, two.maxrss_kib);
                        std::printf("  %-8s %-8s %10.0f %7s %10.0f %7s %7.1f MiB\n", size_name(size).c_str(), op, v1,
                                    ratio(v1 / serial).c_str(), v2, ratio(v2 / chain).c_str(),
                                    static_cast<double>(rss) / 1024);
                        std::string base = "file/" + std::to_string(size) + "/" + op;
                        json.num(base + "/one-cpu-mbps", v1);
                        json.num(base + "/two-cpu-mbps", v2);
                        json.num(base + "/peak-rss-kib", static_cast<double>(rss));
                        worst_rss = std::max(worst_rss, rss);
                        // Memory counts at every size, but the speed targets are set for files of
                        // 256 MiB and more. The accumulator must stay the first argument of
                        // std::min: a NaN ratio then compares as not smaller and leaves it
                        // unchanged.
                        if (size >= (256ull << 20)) {
                            worst_ratio[k] = std::min(worst_ratio[k], v1 / serial);
                            worst_ratio[k + 2] = std::min(worst_ratio[k + 2], v2 / chain);
                        }
                    };
                    row("encrypt", e1, e2, serial_enc, aes_enc, 0);
                    row("decrypt", d1, d2, serial_dec, hmac, 1);
                    if (!same)
                        std::printf("  (%s: a run failed or the decrypted file differs from the source)\n",
                                    size_name(size).c_str());
                    std::fflush(stdout);
                }

                // Fixed cost: one small file, whole process, against one RSA-OAEP-SHA256 encryption by openssl.
                std::string tiny = dir + "/tiny.txt", key44 = dir + "/key44.txt";
                // The temporary stream closes at the end of the statement, so the 5 bytes are in
                // the file before any child reads it.
                std::ofstream(tiny) << "hello";
                // A text as long as varq's key text, so openssl's single RSA encryption handles an
                // input of the same size.
                std::ofstream(key44) << std::string(varq::sem_key_text_size, 'k');
                bool have_cli = !opt.cli.empty() && ::access(opt.cli.c_str(), X_OK) == 0;
                std::vector<std::string> varq_cmd =
                    have_cli ? std::vector<std::string>{opt.cli, "encrypt", "-q", "-k", pub, tiny}
                             : std::vector<std::string>{opt.driver, "encrypt", pub, tiny};
                std::vector<std::string> openssl_cmd = {"/usr/bin/openssl",
                                                        "pkeyutl",
                                                        "-encrypt",
                                                        "-pubin",
                                                        "-inkey",
                                                        pub,
                                                        "-pkeyopt",
                                                        "rsa_padding_mode:oaep",
                                                        "-pkeyopt",
                                                        "rsa_oaep_md:sha256",
                                                        "-pkeyopt",
                                                        "rsa_mgf1_md:sha256",
                                                        "-in",
                                                        key44,
                                                        "-out",
                                                        key44 + ".bin"};
                std::vector<double> t_varq, t_openssl;
                bool fixed_ok = true;
                // The two commands alternate so that both see the same load. The odd count gives a
                // true middle: index 21 / 2 = 10 of the sorted times.
                for (int r = 0; r < 21; ++r) {
                    child_result a = run_child(varq_cmd), b = run_child(openssl_cmd);
                    fixed_ok = fixed_ok && a.status == 0 && b.status == 0;
                    t_varq.push_back(a.wall);
                    t_openssl.push_back(b.wall);
                }
                double fv = median(t_varq), fo = median(t_openssl);
                std::printf(
                    "\nFixed cost, whole process, median of 21: %s encrypting a 5-byte file %.2f ms; "
                    "openssl pkeyutl, one RSA-OAEP-SHA256 of 44 bytes %.2f ms; ratio %.2f%s\n",
                    have_cli ? "varq-cli" : "varq-bench-file (no varq-cli given)", fv * 1e3, fo * 1e3, fv / fo,
                    fixed_ok ? "" : " (a run failed)");
                json.num("fixed/varq-ms", fv * 1e3);
                json.num("fixed/openssl-pkeyutl-ms", fo * 1e3);

                // A target without a figure (a size left out, a block filtered away) is reported as not measured.
                auto verdict = [](std::initializer_list<double> ratios, double target, bool at_most) {
                    // Missing figures are looked for in a pass of their own, so one absent ratio
                    // makes the whole target "not measured" even if another ratio already misses
                    // it. Then every ratio has to meet the target: {0.90, 0.80} against at least
                    // 0.85 is NOT met.
                    for (double r : ratios)
                        if (!std::isfinite(r) || r <= 0) return "not measured";
                    for (double r : ratios)
                        if (at_most ? r > target : r < target) return "NOT met";
                    return "met";
                };
                std::printf("\nTargets (ratios from this run; speed targets on files of 256 MiB and more)\n");
                std::printf("  memory   peak RSS %.1f MiB, target <= 16 MiB: %s\n",
                            static_cast<double>(worst_rss) / 1024,
                            verdict({static_cast<double>(worst_rss)}, memory_target_kib, true));
                std::printf("  1 CPU    encryption %s, decryption %s of the serial limit, target >= 0.85: %s\n",
                            ratio(worst_ratio[0]).c_str(), ratio(worst_ratio[1]).c_str(),
                            verdict({worst_ratio[0], worst_ratio[1]}, 0.85, false));
                std::printf("  2 CPUs   encryption %s of AES-CBC-enc, decryption %s of HMAC, target >= 0.6: %s\n",
                            ratio(worst_ratio[2]).c_str(), ratio(worst_ratio[3]).c_str(),
                            verdict({worst_ratio[2], worst_ratio[3]}, 0.6, false));
                std::printf("  fixed    %.2f times openssl pkeyutl, target <= 2: %s\n", fv / fo,
                            verdict({fv / fo}, 2, true));
                json.num("target/peak-rss-kib", static_cast<double>(worst_rss));
                json.num("target/one-cpu-encrypt-ratio", worst_ratio[0]);
                json.num("target/one-cpu-decrypt-ratio", worst_ratio[1]);
                json.num("target/two-cpu-encrypt-ratio", worst_ratio[2]);
                json.num("target/two-cpu-decrypt-ratio", worst_ratio[3]);
                json.num("target/fixed-cost-ratio", fv / fo);

                std::printf(
                    "\nTo reproduce one figure (KEY from: varq-bench-file keygen DIR; a 256 MiB file: head -c 256M "
                    "/dev/urandom >F):\n"
                    "  file, 2 CPUs:   varq-bench-file encrypt public_key_*.pem F    (decrypt private_key_*.pem "
                    "F.varq)\n"
                    "  file, 1 CPU:    the same with --cpus 1\n"
                    "  building block: varq-bench --blocks-only --verbose --filter "
                    "'aes|hmac|base64|Encode|Decode|engine'\n"
                    "  fixed cost:     time varq-cli encrypt -q -k public_key_*.pem tiny.txt;  time openssl pkeyutl "
                    "-encrypt "
                    "-pubin -inkey public_key_*.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                    "-pkeyopt rsa_mgf1_md:sha256 -in key44.txt -out key44.bin\n");
            }
            // Runs while scratch is still alive, since the goals use its keys and folder. With
            // both --goals-only and --no-goals, nothing is measured beyond the key pair.
            if (opt.goals) run_goals(opt, dir, pub, pri, json);
        }
        std::string load_after = load_average();
        std::printf("\nLoad average before %s, after %s (the machine's other work disturbs the figures).\n",
                    load_before.c_str(), load_after.c_str());
        json.str("load-before", load_before);
        json.str("load-after", load_after);
        if (!opt.json.empty()) {
            std::ofstream out(opt.json);
            // Adds the braces around the collected members; each member brings its own leading
            // newline and comma. An earlier exception skips this, so no partial JSON is written.
            out << "{" << json.s.str() << "\n}\n";
            std::printf("JSON written to %s\n", opt.json.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        // Catching here also ensures that the stack is unwound, so the scratch folders are deleted
        // before the program ends.
        std::cerr << "varq-bench: " << e.what() << "\n";
        return 1;
    }
}
