// A one-line progress bar on standard error, redrawn in place: for one file, that file's share done; for a
// batch of files, the whole batch's files and bytes done, its speed and the time left.
#pragma once

#include <chrono>
#include <cstdint>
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

    // A batch: counted from start_batch() on; `files` 0 means a single file.
    struct batch_counts {
        std::uint64_t files = 0, files_done = 0;
        std::uint64_t bytes = 0, bytes_done = 0;  // the inputs' sizes, all and finished
        std::uint64_t file_bytes = 0;             // the size of the file in progress
        std::chrono::steady_clock::time_point start{};
    } batch;
    bool ever_drawn = false;  // whether the batch's line has been shown, which restore() then keeps up

    // The total of a stream whose length is not known (the core's unknown_size): the bar shows the amount.
    static constexpr std::uint64_t unknown_total = ~std::uint64_t{0};

    // One file: redraws when the percentage changed, at most ten times a second (the first and the last
    // always). In a batch: redraws the batch's line at most ten times a second.
    void update(std::uint64_t done, std::uint64_t total);
    // Erases the bar so that the next line starts at the left margin.
    void clear();

    // Turns the bar into a batch's: `files` files of `bytes` bytes in all.
    void start_batch(std::uint64_t files, std::uint64_t bytes);
    // In a batch: the next file, of `size` bytes, starts.
    void start_file(std::uint64_t size);
    // In a batch: the file in progress has ended, whether it succeeded or not.
    void end_file();
    // In a batch: draws the line again after clear(), below the lines printed since, if it was shown before.
    void restore();

private:
    void draw_batch(std::uint64_t bytes_done);
};

}  // namespace varq::cli
