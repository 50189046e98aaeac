// How a caller watches and steers a long operation of the core.
#pragma once

#include <varq/error.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varq {

// A second thread for the token engine that outlives one file. A caller working through many files makes one
// and lends it to each call through hooks::thread, so that the files share one thread instead of starting one
// each. The thread starts on first use and ends with this object, which first waits for the task in progress,
// if any. One call at a time may use it.
class engine_thread {
public:
    engine_thread();
    ~engine_thread();
    engine_thread(const engine_thread&) = delete;
    engine_thread& operator=(const engine_thread&) = delete;

    struct runner;  // the thread itself, the core's own
    runner& get() const { return *runner_; }

private:
    std::unique_ptr<runner> runner_;
};

struct hooks {
    // Receives each console line, without its line break. When empty, lines go to standard output.
    std::function<void(std::string_view line)> console;
    // Called as the work advances, with bytes done and bytes in all. Returning false cancels the work:
    // the operation then throws `work_stopped` and leaves no output behind.
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
    // When set, the token engine runs its second stage on this thread rather than on one of its own, which
    // saves starting a thread for each file of a batch. Used by one operation at a time.
    engine_thread* thread = nullptr;
};

// Writes one console line through `h`.
void say(const hooks& h, std::string_view line);

// The console lines that say a file's work succeeded, worded once for the core and the front ends; each name
// as `show` shows it.
std::string encrypted_line(std::string_view output, name_style show = bare_name);  // "File encrypted and saved as OUT"
std::string source_line(std::string_view input, name_style show = quoted);         // "File 'IN'"
std::string decrypted_as_line(std::string_view output, name_style show = quoted);  // "Successfully decrypted as 'OUT'"

}  // namespace varq
