#include "progress.h"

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

}  // namespace

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void progress_bar::update(std::uint64_t done, std::uint64_t total) {
    if (!enabled) return;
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
    const auto filled = static_cast<std::size_t>(percent) * bar_width / 100;

    std::string line = "\r" + fit(label, label_room) + " [";
    line.append(filled, '=');
    if (filled < bar_width) {
        line += '>';
        line.append(bar_width - filled - 1, ' ');
    }
    line += "] ";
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
