#include "progress.h"

#include <varq/file_io.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace varq::cli {

namespace {

constexpr std::size_t default_columns = 80;
constexpr std::size_t widest_bar = 30;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

std::size_t terminal_columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return default_columns;
}

// Keeps the end of a long path, where the file's own name is.
std::string fit(const std::string& text, std::size_t room) {
    if (text.size() <= room) return text;
    if (room <= 3) return text.substr(text.size() - room);
    return "..." + text.substr(text.size() - (room - 3));
}

// "12.3 MiB": how much of a stream of unknown length has passed.
std::string amount(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// "1:05" or "2:03:10": a duration in whole seconds.
std::string duration_text(double seconds) {
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    return text;
}

// "[=====>    ]": `percent` of a bar `width` characters wide between the brackets.
std::string bar_text(int percent, std::size_t width) {
    const auto filled = static_cast<std::size_t>(percent) * width / 100;
    std::string bar = "[";
    bar.append(filled, '=');
    if (filled < width) {
        bar += '>';
        bar.append(width - filled - 1, ' ');
    }
    return bar + "]";
}

// The speed and the time left need a moment of history first.
constexpr auto settle_time = std::chrono::milliseconds(500);

}  // namespace

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void progress_bar::start_batch(std::uint64_t files, std::uint64_t bytes) {
    batch = {};
    batch.files = files;
    batch.bytes = bytes;
    batch.start = std::chrono::steady_clock::now();
    last_draw = batch.start - redraw_interval;  // the first line at once
}

void progress_bar::start_file(std::uint64_t size) { batch.file_bytes = size; }

void progress_bar::end_file() {
    ++batch.files_done;
    batch.bytes_done += batch.file_bytes;
    batch.file_bytes = 0;
}

void progress_bar::restore() {
    if (!enabled || batch.files == 0 || !ever_drawn || drawn) return;
    draw_batch(batch.bytes_done);
}

void progress_bar::draw_batch(std::uint64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    last_draw = now;
    bytes = std::min(bytes, batch.bytes);
    const int percent = batch.bytes == 0
                            ? static_cast<int>(batch.files_done * 100 / batch.files)
                            : static_cast<int>(static_cast<double>(bytes) / static_cast<double>(batch.bytes) * 100.0);
    const double seconds = std::chrono::duration<double>(now - batch.start).count();
    std::string rate = "--", left = "--:--";
    if (now - batch.start >= settle_time && bytes > 0) {
        const double per_second = static_cast<double>(bytes) / seconds;
        rate = size_text(per_second, "B") + "/s";
        left = duration_text(static_cast<double>(batch.bytes - bytes) / per_second);
    }
    // "[====>    ]  42%  12/1000 files  4.0 MiB of 9.5 MiB  1.2 MiB/s  0:05 left", one column short of the
    // width so the terminal never wraps; the bar gives way first when the line is too long.
    const std::string number = std::to_string(percent);
    const std::string text = std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%  " +
                             std::to_string(batch.files_done) + "/" + std::to_string(batch.files) + " files  " +
                             size_text(static_cast<double>(bytes), "B") + " of " +
                             size_text(static_cast<double>(batch.bytes), "B") + "  " + rate + "  " + left + " left";
    const std::size_t columns = terminal_columns() - 1;
    std::string line = "\r";
    if (columns >= text.size() + 2 + 1 + 10)
        line += bar_text(percent, std::min(widest_bar, columns - text.size() - 3)) + " " + text;
    else
        line += text.substr(0, columns);
    std::cerr << line + "\x1b[K" << std::flush;
    drawn = ever_drawn = true;
}

void progress_bar::update(std::uint64_t done, std::uint64_t total) {
    if (!enabled) return;
    if (batch.files > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_draw < redraw_interval) return;
        // The file in progress counts by its share done, in the units of its input.
        std::uint64_t share = 0;
        if (total != unknown_total && total > 0)
            share = static_cast<std::uint64_t>(static_cast<double>(batch.file_bytes) *
                                               static_cast<double>(std::min(done, total)) / static_cast<double>(total));
        draw_batch(batch.bytes_done + share);
        return;
    }
    if (total == unknown_total) {
        // No percentage without an end: the amount so far, redrawn at most ten times a second.
        const auto now = std::chrono::steady_clock::now();
        if (drawn && now - last_draw < redraw_interval) return;
        last_draw = now;
        const std::string text = " " + amount(done);
        const std::size_t columns = terminal_columns() - 1;
        const std::size_t label_room = columns > text.size() ? columns - text.size() : 0;
        std::cerr << "\r" + fit(label, label_room) + text + "\x1b[K" << std::flush;
        drawn = true;
        return;
    }
    const int percent = total == 0 || done >= total
                            ? 100
                            : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    const auto now = std::chrono::steady_clock::now();
    if (percent == last_percent) return;
    if (drawn && percent < 100 && now - last_draw < redraw_interval) return;
    last_percent = percent;
    last_draw = now;

    // "label [=======>        ]  42%", kept one column short of the width so the terminal never wraps.
    const std::size_t columns = terminal_columns() - 1;
    const std::size_t fixed = 2 + 2 + 5;  // " [", "] ", "100%" and a space before the label's end
    const std::size_t bar_width = std::min(widest_bar, columns > fixed + 20 ? columns - fixed - 20 : 10);
    const std::size_t label_room = columns > bar_width + fixed ? columns - bar_width - fixed : 0;

    std::string line = "\r" + fit(label, label_room) + " " + bar_text(percent, bar_width) + " ";
    const std::string number = std::to_string(percent);
    line.append(3 - std::min<std::size_t>(3, number.size()), ' ');
    line += number + "%\x1b[K";
    std::cerr << line << std::flush;
    drawn = true;
}

void progress_bar::clear() {
    if (drawn) std::cerr << "\r\x1b[K" << std::flush;
    drawn = false;
    last_percent = -1;
}

}  // namespace varq::cli
