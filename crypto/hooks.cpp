#include <varq/hooks.h>

#include <varq/error.h>

#include <cstdio>

namespace varq {

void say(const hooks& h, std::string_view line) {
    if (h.console) {
        h.console(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void report_progress(const hooks& h, std::uint64_t done, std::uint64_t total) {
    if (h.progress && !h.progress(done, total)) throw cancelled();
}

}  // namespace varq
