// Names as varq-cli prints them: a file name may hold a line break or an escape sequence, and printed raw
// it would split a result line or send codes to the terminal.
#pragma once

#include <string>
#include <string_view>

namespace varq::cli {

// True when `name` holds a control character: a byte below 0x20, or 0x7f.
bool has_control_character(std::string_view name);

// `name` as it is, or, when it holds a control character, in the shell's quoting as GNU ls shows it:
// "a\nb" becomes 'a'$'\n''b'. Pasted into a shell, the escaped form gives the name back.
std::string shown_name(std::string_view name);

// `name` in single quotes, as the result lines quote it; a name with a control character in its escaped
// form instead (which brings its own quotes).
std::string quoted_name(std::string_view name);

}  // namespace varq::cli
