#include "typos.h"

#include <varq/error.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>

namespace varq::cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: two back (for a swap), the last, and the one being filled.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::optional<std::string> closest_word(std::string_view word, const std::vector<std::string>& candidates) {
    const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    std::size_t best = std::min<std::size_t>(2, letters / 2) + 1;
    std::optional<std::string> found;
    for (const std::string& c : candidates)
        if (const std::size_t d = edit_distance(word, c); d < best) {
            best = d;
            found = c;
        }
    return found;
}

namespace {

// Every name an option of `command` answers to, "--key" and "-k" alike.
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : command.get_options()) {
        for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    }
    return names;
}

bool takes_value(const CLI::Option* opt) { return opt->get_items_expected_max() > 0; }

// In a group of short options ("-qf", "-kkey.pem"), the first that `command` has not; empty when all are
// known. `value_follows` is set when the group's last option takes the next word as its value.
std::string unknown_in_short_group(const CLI::App& command, const std::string& group, bool& value_follows) {
    for (std::size_t i = 1; i < group.size(); ++i) {
        const std::string name = std::string("-") + group[i];
        const CLI::Option* opt = command.get_option_no_throw(name);
        if (opt == nullptr) return name;
        if (takes_value(opt)) {
            value_follows = i + 1 == group.size();
            return "";
        }
    }
    return "";
}

std::string unknown_option(const CLI::App& command, const std::string& word) {
    const std::optional<std::string> close = closest_word(word, option_names(command));
    return "unknown option " + quoted(word) + (close ? "; did you mean " + *close + "?" : "");
}

// The command `word` names, when `app` has one of that name.
const CLI::App* command_named(const CLI::App& app, const std::string& word) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->check_name(word)) return sub;
    return nullptr;
}

// The option of `command` that `word` names ("--key", "--key=K"), or the option name that it has not.
std::string unknown_long_option(const CLI::App& command, const std::string& word, bool& value_follows) {
    const std::string name = word.substr(0, word.find('='));
    const CLI::Option* opt = command.get_option_no_throw(name);
    if (opt == nullptr) return name;
    value_follows = takes_value(opt) && name.size() == word.size();
    return "";
}

}  // namespace

std::string unknown_option_message(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = &app;
    bool value_follows = false;
    for (const std::string& word : args) {
        if (word == "--") return "";  // only FILEs follow
        if (std::exchange(value_follows, false)) continue;
        if (command == &app && !word.starts_with("-")) {
            // The command; any other word there is a command mistyped, which is answered as such.
            command = command_named(app, word);
            if (command == nullptr) return "";
            continue;
        }
        if (word.size() < 2 || word[0] != '-') continue;  // a FILE, or "-" for standard input
        const std::string unknown = word[1] == '-' ? unknown_long_option(*command, word, value_follows)
                                                   : unknown_in_short_group(*command, word, value_follows);
        if (!unknown.empty()) return unknown_option(*command, unknown);
    }
    return "";
}

std::string unknown_command_message(const CLI::App& app, const std::string& word) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    if (const auto close = closest_word(word, names))
        return quoted(word) + " is not a command; did you mean " + *close + "?";
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return quoted(word) + " is not a command; use " + list;
}

}  // namespace varq::cli
