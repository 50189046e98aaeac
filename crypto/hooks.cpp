/*
 * Passes console lines and progress to the caller's hooks, falling back to stdout for lines, and
 * turns a false from the progress hook into a thrown work_stopped.
 */
#include "hooks_internal.h"

#include <varq/error.h>

#include <cstdio>

namespace varq {

void say(const hooks& h, std::string_view line) {
    if (h.console) {
        h.console(line);
        return;
    }
    // The view need not end in a NUL, so its length is passed.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string encrypted_line(std::string_view output, name_style show) {
    return "File encrypted and saved as " + show(output);
}

std::string source_line(std::string_view input, name_style show) { return "File " + show(input); }

std::string decrypted_as_line(std::string_view output, name_style show) {
    return "Successfully decrypted as " + show(output);
}

void report_progress(const hooks& h, std::uint64_t done, std::uint64_t total) {
    if (h.progress && !h.progress(done, total)) throw work_stopped();
}

publishing_hooks::publishing_hooks(const hooks& caller) : h{caller.console, {}, caller.thread} {
    // h.progress then stays empty, and confirm() does nothing.
    if (!caller.progress) return;
    // Holds `this`, so the object must not move while h or a copy of it is in use.
    h.progress = [this, progress = caller.progress](std::uint64_t d, std::uint64_t t) {
        done = d;
        total = t;
        return progress(d, t);
    };
}

// Asks with 0 of 0 if no progress was reported before.
void publishing_hooks::confirm() const { report_progress(h, done, total); }

}  // namespace varq
