// One file operation of varq, run as its own process so that its peak resident memory is its own.
//   varq-bench-file keygen DIR
//   varq-bench-file encrypt PUBLIC_KEY FILE [--cpus N]     writes FILE.varq
//   varq-bench-file decrypt PRIVATE_KEY FILE [--cpus N]    writes FILE.clear
//   varq-bench-file run PROGRAM [ARGS...]                  runs another program (varq-cli, gpg, dd)
// Prints one line: "seconds=S bytes=N maxrss_kib=K", the time of the core call alone (key loading
// excluded) and the process's peak resident memory. With run: the program's whole time and its peak, with
// "status=S" added. --cpus N keeps the process on N processors.
// The peak is the kernel's high-water mark of this program's own memory (VmHWM): getrusage() would also count
// the memory of the process that started it, which the kernel carries over through exec.
#include <varq/varq.h>
#include "envelope_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

int usage() {
    std::fputs(
        "usage: varq-bench-file keygen DIR | encrypt PUBLIC_KEY FILE [--cpus N] | "
        "decrypt PRIVATE_KEY FILE [--cpus N] | run PROGRAM [ARGS...]\n",
        stderr);
    return 2;
}

// Restricts this process to the first `n` processors it may run on.
bool limit_cpus(int n) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    return taken == n && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

long peak_resident_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs `argv` as a child of this small process and reports its wall time and peak memory. The child's peak
// comes from wait4(): a child forked here starts from this process's few pages, not from the caller's.
int run_program(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // Only this process's own line goes to standard output.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
        ::execvp(argv[0], argv);
        std::_Exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("seconds=%.6f maxrss_kib=%ld status=%d\n", seconds, usage.ru_maxrss, code);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string op = argv[1];
    if (op == "run") return run_program(argv + 2);
    try {
        if (op == "keygen" && argc == 3) {
            varq::key_file_names names = varq::generate_key_files(argv[2], true);
            std::printf("%s\n%s\n", names.pri_filename.c_str(), names.pub_filename.c_str());
            return 0;
        }
        if ((op != "encrypt" && op != "decrypt") || (argc != 4 && argc != 6)) return usage();
        if (argc == 6) {
            if (std::string(argv[4]) != "--cpus") return usage();
            if (!limit_cpus(std::atoi(argv[5]))) {
                std::fprintf(stderr, "varq-bench-file: cannot keep to %s processors\n", argv[5]);
                return 1;
            }
        }
        const std::string key_file = argv[2], file = argv[3];
        varq::hooks quiet{[](std::string_view) {}, {}};
        std::uint64_t plain = 0;
        std::chrono::steady_clock::time_point start, stop;
        if (op == "encrypt") {
            varq::pkey_ptr key = varq::load_public_key_file(key_file);
            plain = file_size(file);
            start = std::chrono::steady_clock::now();
            varq::encrypt_to_file(varq::check_public_key(key.get()), file, quiet);
            stop = std::chrono::steady_clock::now();
        } else {
            varq::pkey_ptr key = varq::load_private_key_file(key_file);
            start = std::chrono::steady_clock::now();
            varq::decrypt_to_clear(key.get(), file, quiet);
            stop = std::chrono::steady_clock::now();
            plain = file_size(file + std::string(varq::decrypted_suffix));
        }
        std::printf("seconds=%.6f bytes=%llu maxrss_kib=%ld\n", std::chrono::duration<double>(stop - start).count(),
                    static_cast<unsigned long long>(plain), peak_resident_kib());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varq-bench-file: %s\n", e.what());
        return 1;
    }
}
