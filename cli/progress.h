// A one-line progress bar on standard error, redrawn in place while one file is worked on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varq::cli {

// True when standard error is a terminal, the only place a bar is drawn.
bool stderr_is_terminal();

struct progress_bar {
    std::string label;     // the file being worked on
    bool enabled = false;  // false: update() and clear() do nothing
    bool drawn = false;
    int last_percent = -1;
    std::chrono::steady_clock::time_point last_draw{};

    // The total of a stream whose length is not known (the core's unknown_size): the bar shows the amount.
    static constexpr std::uint64_t unknown_total = ~std::uint64_t{0};

    // Redraws when the percentage changed, at most ten times a second (the first and the last always).
    void update(std::uint64_t done, std::uint64_t total);
    // Erases the bar so that the next line starts at the left margin.
    void clear();
};

}  // namespace varq::cli
