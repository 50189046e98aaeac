#include "names.h"

#include <algorithm>
#include <cstdio>

namespace varq::cli {

namespace {

bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// The escape of one control character inside $'...': the shell's own letters where it has them, else octal.
std::string escaped(char c) {
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
        return octal;
    }
    }
}

}  // namespace

bool has_control_character(std::string_view name) { return std::any_of(name.begin(), name.end(), is_control); }

std::string shown_name(std::string_view name) {
    if (!has_control_character(name)) return std::string(name);
    // Runs of ordinary characters in '...' (a quote within as '\''), runs of control characters in $'...'.
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const bool control = is_control(name[i]);
        out += control ? "$'" : "'";
        for (; i < name.size() && is_control(name[i]) == control; ++i) {
            if (control)
                out += escaped(name[i]);
            else if (name[i] == '\'')
                out += "'\\''";
            else
                out += name[i];
        }
        out += '\'';
    }
    return out;
}

std::string quoted_name(std::string_view name) {
    return has_control_character(name) ? shown_name(name) : "'" + std::string(name) + "'";
}

}  // namespace varq::cli
