/*
 * Builds the library's exception and keeps its message in step with the names it is about. The
 * wording is stored as a template with marks for the two paths, and `text` fills them in through a
 * caller's `show`. Whatever changes a path or the wording must call `reword` afterwards, or
 * `what()` keeps the old message.
 */
#include <varq/error.h>

namespace varq {

namespace {

constexpr std::string_view path_mark = "{path}";
constexpr std::string_view other_mark = "{other}";

}  // namespace

error::error(const std::string& why, error_kind k) : std::runtime_error(why), kind(k), wording(why) {}

// With an empty `about` the wording gets no mark and `joint` is dropped, so a later `with_path`
// leaves the message unchanged.
error::error(error_kind k, const std::string& about, const std::string& why, std::string_view joint)
    : std::runtime_error(""),
      kind(k),
      path(about),
      wording(about.empty() ? why : std::string(path_mark) + std::string(joint) + why) {
    reword();
}

error error::worded(error_kind k, std::string words, std::string about, std::string other) {
    error e(std::move(words), k);
    e.path = std::move(about);
    e.other_path = std::move(other);
    e.reword();
    return e;
}

std::string error::text(name_style show) const {
    std::string out;
    for (std::size_t at = 0; at < wording.size();) {
        if (wording.compare(at, path_mark.size(), path_mark) == 0) {
            // The shown name goes straight to `out` and is not scanned again, so a path that
            // itself contains "{other}" stays as it is.
            out += show(path);
            at += path_mark.size();
        } else if (wording.compare(at, other_mark.size(), other_mark) == 0) {
            out += show(other_path);
            at += other_mark.size();
        } else {
            out += wording[at++];
        }
    }
    return out;
}

std::string error::text_after_path(name_style show) const {
    if (!wording.starts_with(path_mark)) return text(show);
    error rest = *this;
    rest.wording.erase(0, path_mark.size());
    // The joint after the name: ": " or " ".
    if (rest.wording.starts_with(": "))
        rest.wording.erase(0, 2);
    else if (rest.wording.starts_with(' '))
        rest.wording.erase(0, 1);
    return rest.text(show);
}

error&& error::with_path(std::string p) && {
    path = std::move(p);
    reword();
    return std::move(*this);
}

error&& error::with_other(std::string p) && {
    other_path = std::move(p);
    reword();
    return std::move(*this);
}

// `std::runtime_error` has no setter for its message, so only the base part is replaced.
void error::reword() { static_cast<std::runtime_error&>(*this) = std::runtime_error(text()); }

}  // namespace varq
