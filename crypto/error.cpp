#include <varq/error.h>

namespace varq {

std::string quoted(std::string_view path) {
    std::string shown = "'";
    for (char c : path) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown + "'";
}

error::error(const std::string& why) : std::runtime_error(why), reason(why) {}

error::error(const std::string& about, const std::string& why, std::string_view joint)
    : std::runtime_error(quoted(about) + std::string(joint) + why), path(about), reason(why) {}

error::error(error_kind k, const std::string& about, const std::string& why, std::string_view joint)
    : std::runtime_error(about.empty() ? why : quoted(about) + std::string(joint) + why),
      path(about),
      reason(why),
      kind(k) {}

}  // namespace varq
