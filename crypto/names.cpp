#include <varq/error.h>

#include <cstdio>

namespace varq {

namespace {

// The length of the run at the start of `s` that a terminal could act on rather than show: a C0 control
// character or DEL (one byte), a C1 control character in UTF-8 (two bytes; many terminals take U+009B as
// CSI), or a byte that does not begin valid UTF-8 (one byte, which a terminal in another encoding may take
// for a C1 control). 0 when `s` starts with a character that is shown as it is.
std::size_t unsafe_length(std::string_view s) {
    const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto continuation = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    const unsigned lead = b(0);
    if (lead < 0x20 || lead == 0x7f) return 1;
    if (lead < 0x80) return 0;
    if (lead >= 0xc2 && lead <= 0xdf && continuation(1)) return lead == 0xc2 && b(1) <= 0x9f ? 2 : 0;
    // Three and four bytes: no overlong forms, no surrogates, nothing past U+10FFFF.
    if (lead >= 0xe0 && lead <= 0xef && continuation(1) && continuation(2)) {
        const bool overlong = lead == 0xe0 && b(1) < 0xa0;
        const bool surrogate = lead == 0xed && b(1) >= 0xa0;
        return overlong || surrogate ? 1 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4 && continuation(1) && continuation(2) && continuation(3)) {
        const bool overlong = lead == 0xf0 && b(1) < 0x90;
        const bool too_large = lead == 0xf4 && b(1) >= 0x90;
        return overlong || too_large ? 1 : 0;
    }
    return 1;
}

// The length of the character at the start of `s` that unsafe_length calls safe.
std::size_t safe_length(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// The escape of one byte inside $'...': the shell's own letters where it has them, else octal.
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

// Splits `name` into runs of characters shown as they are and runs of bytes to escape, in order.
template <class Run>
void for_each_run(std::string_view name, Run&& run) {
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const bool unsafe = unsafe_length(name.substr(i)) != 0;
        while (i < name.size()) {
            const std::size_t n = unsafe_length(name.substr(i));
            if ((n != 0) != unsafe) break;
            i += unsafe ? n : safe_length(name.substr(i));
        }
        run(name.substr(start, i - start), unsafe);
    }
}

}  // namespace

bool needs_escaping(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); i += safe_length(text.substr(i)))
        if (unsafe_length(text.substr(i)) != 0) return true;
    return false;
}

std::string shown_name(std::string_view name) {
    if (!needs_escaping(name)) return std::string(name);
    // Runs of ordinary characters in '...' (a quote within as '\''), runs of the others in $'...'.
    std::string out;
    for_each_run(name, [&out](std::string_view run, bool unsafe) {
        out += unsafe ? "$'" : "'";
        for (const char c : run) out += unsafe ? escaped(c) : c == '\'' ? "'\\''" : std::string(1, c);
        out += '\'';
    });
    return out;
}

std::string quoted(std::string_view name) {
    return needs_escaping(name) ? shown_name(name) : "'" + std::string(name) + "'";
}

std::string escaped_text(std::string_view text) {
    std::string out;
    for_each_run(text, [&out](std::string_view run, bool unsafe) {
        if (!unsafe) return void(out += run);
        for (const char c : run) out += escaped(c);
    });
    return out;
}

}  // namespace varq
