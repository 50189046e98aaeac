// A one-line progress bar on standard error, redrawn in place: for one file, that file's share done, its
// speed and the time left; for a batch of files, the whole batch's share and files done, the files done a
// second and the time left. It stays drawn, and is erased only for a line printed above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varq::cli {

// True when standard error is a terminal, the only place a bar is drawn.
bool stderr_is_terminal();

struct progress_bar {
    std::string label;     // the file being worked on (not shown for a batch, where names pass too fast to read)
    bool enabled = false;  // false: nothing is ever drawn
    bool drawn = false;
    int last_percent = -1;
    std::chrono::steady_clock::time_point last_draw{};
    std::optional<std::chrono::steady_clock::time_point> file_start;  // one file: its first progress

    // A batch: counted from start_batch() on; `files` 0 means a single file.
    struct batch_counts {
        std::uint64_t files = 0, files_done = 0;
        std::uint64_t bytes = 0, bytes_done = 0;  // the inputs' sizes, all and finished
        std::uint64_t file_bytes = 0;             // the size of the file in progress
        std::chrono::steady_clock::time_point start{};
    } batch;

    // The total of a stream whose length is not known (the core's unknown_size): the bar shows the amount.
    static constexpr std::uint64_t unknown_total = ~std::uint64_t{0};

    // One file: redraws when the percentage changed, or a second passed, at most ten times a second (the
    // first and the last always). In a batch: redraws the batch's line at most ten times a second.
    void update(std::uint64_t done, std::uint64_t total);
    // Erases the bar so that the next line starts at the left margin; a batch's comes back at end_file().
    void clear();

    // Turns the bar into a batch's: `files` files of `bytes` bytes in all.
    void start_batch(std::uint64_t files, std::uint64_t bytes);
    // In a batch: the next file, of `size` bytes, starts.
    void start_file(std::uint64_t size);
    // In a batch: the file in progress has ended, whether it succeeded or not. The batch's line is drawn
    // again at once when a line printed above it erased it, and otherwise when it is due.
    void end_file();

private:
    void draw_batch(std::uint64_t bytes_done);
    void draw_file(std::uint64_t done, std::uint64_t total);
    void draw_amount(std::uint64_t done);
};

}  // namespace varq::cli
