// The core's own side of hooks.h, from hooks.cpp: how its work reports to the caller's hooks.
#pragma once

#include <varq/hooks.h>

#include <cstdint>

namespace varq {

// Reports progress; throws `work_stopped` when the caller asks to stop.
void report_progress(const hooks& h, std::uint64_t done, std::uint64_t total);

// The hooks of one piece of work that publishes an output: everything passes through to the caller's hooks,
// and the last progress is kept so that the caller can be asked once more right before the output is
// published. A stop asked for after the last step (a signal as the input ended, say) then still wins.
struct publishing_hooks {
    hooks h;  // for the work
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    explicit publishing_hooks(const hooks& caller);
    publishing_hooks(const publishing_hooks&) = delete;
    publishing_hooks& operator=(const publishing_hooks&) = delete;

    // Asks the caller again, with the last progress; throws `work_stopped` when it asks to stop.
    void confirm() const;
};

}  // namespace varq
