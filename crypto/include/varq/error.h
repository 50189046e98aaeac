// The failures of the core as data: the file a failure is about apart from the reason, and a cancel.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varq {

// A path as the messages show it: in single quotes, with a NUL byte spelled out as \0 (printed raw it
// would end the line early in many places).
std::string quoted(std::string_view path);
// An exact match for a std::string, so that std::quoted (found through the argument's namespace) never is.
inline std::string quoted(const std::string& path) { return quoted(std::string_view(path)); }

// Every failure of the core: a one-line reason a user can act on. When the failure is about one file,
// `path` names it and what() leads with it, quoted: "'notes.txt' does not exist".
struct error : std::runtime_error {
    std::string path;    // the file the failure is about, or empty
    std::string reason;  // what() without the quoted path: "does not exist"

    explicit error(const std::string& why);
    // what() is quoted(about) + joint + why.
    error(const std::string& about, const std::string& why, std::string_view joint = " ");
};

// The caller's progress hook asked to stop: the work ended early and left no output behind.
struct cancelled : error {
    explicit cancelled(const std::string& why = "cancelled") : error(why) {}
};

}  // namespace varq
