#include "progress.h"

#include <varq/file_io.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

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
// A single file's speed is redrawn at least this often, even while its percentage stays.
constexpr auto refresh_interval = std::chrono::seconds(1);

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// "  7%": a percentage right-aligned in four columns.
std::string percent_text(int percent) {
    const std::string number = std::to_string(percent);
    return std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
}

// "850 files/s", "2.5 files/s": how many files a second, a decimal only for the few.
std::string files_rate_text(double per_second) {
    char text[32];
    std::snprintf(text, sizeof text, per_second < 10 ? "%.1f files/s" : "%.0f files/s", per_second);
    return text;
}

// "[=====>    ]  42%  {text}", with room for `label` in front when there is any, kept one column short of
// the width so that the terminal never wraps; the bar gives way first, then the label.
std::string bar_line(const std::string& label, int percent, const std::string& text) {
    const std::size_t columns = terminal_columns() - 1;
    const std::string tail = percent_text(percent) + text;
    const std::size_t label_wish = label.empty() ? 0 : std::min<std::size_t>(label.size(), 20) + 1;
    const std::size_t fixed = tail.size() + 3 + label_wish;  // "[", "] " and the label with its space
    if (columns < fixed + 10) {
        const std::string line = (label.empty() ? "" : fit(label, 20) + " ") + tail;
        return line.substr(0, columns);
    }
    const std::size_t bar_width = std::min(widest_bar, columns - fixed);
    const std::size_t label_room = columns - bar_width - 3 - tail.size();
    const std::string front = label.empty() ? "" : fit(label, label_room - 1) + " ";
    return front + bar_text(percent, bar_width) + " " + tail;
}

// "  12.5 MiB/s  0:05 left", or dashes before there is enough to go on.
std::string rate_and_time_left(const std::string& rate, std::optional<double> seconds_left) {
    return "  " + rate + "  " + (seconds_left ? duration_text(*seconds_left) : std::string("--:--")) + " left";
}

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
    if (!enabled || batch.files == 0) return;
    if (!drawn || std::chrono::steady_clock::now() - last_draw >= redraw_interval) draw_batch(batch.bytes_done);
}

void progress_bar::draw_batch(std::uint64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    last_draw = now;
    bytes = std::min(bytes, batch.bytes);
    const int percent = batch.bytes == 0
                            ? static_cast<int>(batch.files_done * 100 / batch.files)
                            : static_cast<int>(static_cast<double>(bytes) / static_cast<double>(batch.bytes) * 100.0);
    const double seconds = seconds_between(batch.start, now);
    // The files done a second; while they are fewer than one a second (large files), the bytes a second.
    std::string rate = "--";
    std::optional<double> left;
    if (now - batch.start >= settle_time && (bytes > 0 || batch.files_done > 0)) {
        const double files_per_second = static_cast<double>(batch.files_done) / seconds;
        const double bytes_per_second = static_cast<double>(bytes) / seconds;
        rate = files_per_second >= 1 || bytes == 0 ? files_rate_text(files_per_second) : speed_text(bytes_per_second);
        if (bytes > 0)
            left = static_cast<double>(batch.bytes - bytes) / bytes_per_second;
        else if (batch.files_done > 0)
            left = static_cast<double>(batch.files - batch.files_done) / files_per_second;
    }
    // "[====>    ]  42%  412/3000 files  850 files/s  0:05 left"
    const std::string counts = "  " + std::to_string(batch.files_done) + "/" + std::to_string(batch.files) + " files";
    std::cerr << "\r" + bar_line("", percent, counts + rate_and_time_left(rate, left)) + "\x1b[K" << std::flush;
    drawn = true;
}

void progress_bar::draw_amount(std::uint64_t done) {
    // No percentage without an end: the amount so far and its speed, redrawn at most ten times a second.
    const auto now = std::chrono::steady_clock::now();
    if (drawn && now - last_draw < redraw_interval) return;
    last_draw = now;
    std::string text = " " + amount(done);
    if (now - *file_start >= settle_time)
        text += "  " + speed_text(static_cast<double>(done) / seconds_between(*file_start, now));
    const std::size_t columns = terminal_columns() - 1;
    const std::size_t label_room = columns > text.size() ? columns - text.size() : 0;
    std::cerr << "\r" + fit(label, label_room) + text + "\x1b[K" << std::flush;
    drawn = true;
}

void progress_bar::draw_file(std::uint64_t done, std::uint64_t total) {
    const int percent = total == 0 || done >= total
                            ? 100
                            : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    const auto now = std::chrono::steady_clock::now();
    if (percent == last_percent && now - last_draw < refresh_interval) return;
    if (drawn && percent < 100 && now - last_draw < redraw_interval) return;
    last_percent = percent;
    last_draw = now;
    // "label [=======>        ]  42%  12.5 MiB/s  0:05 left"
    std::string rate = "--";
    std::optional<double> left;
    if (now - *file_start >= settle_time && done > 0) {
        const double per_second = static_cast<double>(std::min(done, total)) / seconds_between(*file_start, now);
        rate = speed_text(per_second);
        left = static_cast<double>(total - std::min(done, total)) / per_second;
    }
    std::cerr << "\r" + bar_line(label, percent, rate_and_time_left(rate, left)) + "\x1b[K" << std::flush;
    drawn = true;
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
    if (!file_start) file_start = std::chrono::steady_clock::now();
    if (total == unknown_total) return draw_amount(done);
    draw_file(done, total);
}

void progress_bar::clear() {
    if (drawn) std::cerr << "\r\x1b[K" << std::flush;
    drawn = false;
    last_percent = -1;
}

}  // namespace varq::cli
