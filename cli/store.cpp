/*
 * Works out where the key store lives and tidies what is typed about it: names and fingerprints.
 * open_store() opens the folder that store_path() picks from the environment, with the home folder
 * as the last resort. The rest are plain text functions that touch no store and keep no state, so
 * they can be called in any order.
 */
#include "store.h"
#include "typos.h"

#include <varq/error.h>
#include <varq/format.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace varq::cli {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string home_folder() {
    if (std::string home = environment("HOME"); !home.empty()) return home;
    // Reached when HOME is unset or empty, which environment() makes the same. An account with no
    // folder either falls through to the throw.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
        return pw->pw_dir;
    throw error("there is no home folder for the key store; set VARQ_HOME", error_kind::not_found);
}

}  // namespace

std::string store_path() {
    if (std::string home = environment("VARQ_HOME"); !home.empty()) return home;
    const std::string data = environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is to be ignored.
    const std::string base = data.starts_with('/') ? data : home_folder() + "/" + std::string(default_data_home);
    return base + "/" + std::string(store_folder_name);
}

key_store open_store(bool create) { return open_key_store(store_path(), create); }

std::vector<std::string> close_names(std::string_view typed, const std::vector<std::string>& names) {
    constexpr std::size_t most_edits = 2;
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const std::string& name : names) {
        const std::size_t d = edit_distance(typed, name);
        // Every name starts with the empty text, so an empty `typed` is kept from matching that
        // way.
        const bool starts = !typed.empty() && (name.starts_with(typed) || typed.starts_with(name));
        // A prefix match ranks no worse than two edits: 'al' is three edits from 'alice' but is
        // kept at 2, while an unrelated name at 3 is dropped.
        if (d <= most_edits || starts) close.emplace_back(starts ? std::min(d, most_edits) : d, name);
    }
    std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    // A name held on both shelves arrives twice; only its first copy is kept.
    for (auto& c : close)
        if (std::find(out.begin(), out.end(), c.second) == out.end()) out.push_back(std::move(c.second));
    return out;
}

std::string typed_fingerprint(std::string_view typed) {
    std::string hex;
    for (const char c : typed) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw error::worded(error_kind::bad_name,
                                "the fingerprint {path} holds a character that is not a hex digit or a space",
                                std::string(typed));
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    constexpr std::size_t digits = 64;
    if (hex.size() != digits)
        throw error::worded(
            error_kind::bad_name,
            "the fingerprint {path} has " + std::to_string(hex.size()) + " hex digits, not " + std::to_string(digits),
            std::string(typed));
    std::string grouped;
    // 64 digits become 16 groups of four with 15 spaces between, a form that compares as plain
    // text.
    for (std::size_t i = 0; i < hex.size(); i += 4) grouped += (i > 0 ? " " : "") + hex.substr(i, 4);
    return grouped;
}

std::string name_list(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + shown_name(name);
    return list;
}

}  // namespace varq::cli
