// Answers to a mistyped command line: the word that was not understood, and the closest one that would be.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace varq::cli {

// The number of single-character insertions, deletions, substitutions and swaps of two neighbours that turn
// `a` into `b` (the restricted Damerau-Levenshtein distance): "kye" is one from "key".
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `word`, when it is close enough to be what was meant: at most two edits, and at
// most one edit for every two characters of `word` (its leading dashes not counted), so that a short word
// is not matched to anything of its length. The first of equally close candidates wins.
std::optional<std::string> closest_word(std::string_view word, const std::vector<std::string>& candidates);

// What is wrong with `args` (the command line without the program's name) when an option of `app` or of
// its command is not one it has: "unknown option '--kye'; did you mean --key?", with no question when no
// option is close. Empty when every option was understood.
std::string unknown_option_message(const CLI::App& app, const std::vector<std::string>& args);

// "'encrpyt' is not a command; did you mean encrypt?", or the list of commands when none is close.
std::string unknown_command_message(const CLI::App& app, const std::string& word);

}  // namespace varq::cli
