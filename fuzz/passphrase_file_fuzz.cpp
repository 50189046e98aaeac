// Fuzz target: the passphrase held in a passphrase file.
//
// The input is the file's bytes: line endings of every kind, NUL bytes, no line ending, long lines and bytes
// that are not UTF-8. Properties:
//  - every failure is varq::error naming the file; no other exception escapes;
//  - an accepted passphrase is the first line exactly, without its "\n" or "\r\n" (or a "\r" at the very
//    end): at most max_passphrase_size bytes, no NUL byte, and a view into the file's own bytes;
//  - a refusal happens exactly when that line is too long or holds a NUL byte;
//  - what follows the first line never matters, and a reader that stops at the first "\n" or after
//    passphrase_file_read_limit bytes (as a reader of a pipe does) gets the same answer as from the whole file.
#include <varq/error.h>
#include <varq/format.h>
#include <varq/passphrase_file.h>
#include "fuzz_util.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace varq;

const std::string path = "pw.txt";

// The passphrase, or nullopt with `why` set to the reason of the refusal.
std::optional<std::string_view> parse(std::string_view bytes, std::string& why) {
    try {
        return passphrase_from_file_bytes(bytes, path);
    } catch (const error& e) {
        FUZZ_CHECK(e.path == path);
        FUZZ_CHECK(std::string_view(e.what()).starts_with("the passphrase in 'pw.txt' "));
        why = e.what();
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<std::string_view> pass = parse(file, why);

    // The first line by a second route: up to the first "\n", then one "\r" less at its end.
    std::string_view line = file;
    if (auto nl = std::find(file.begin(), file.end(), '\n'); nl != file.end())
        line = file.substr(0, static_cast<std::size_t>(nl - file.begin()));
    if (!line.empty() && line.back() == '\r') line = line.substr(0, line.size() - 1);
    const bool too_long = line.size() > max_passphrase_size;
    const bool has_nul = std::find(line.begin(), line.end(), '\0') != line.end();

    FUZZ_CHECK(pass.has_value() == (!too_long && !has_nul));
    if (pass) {
        FUZZ_CHECK(pass->data() == file.data() && *pass == line);
        FUZZ_CHECK(pass->find('\n') == std::string_view::npos);
    } else if (too_long) {
        FUZZ_CHECK(why.ends_with("is longer than " + std::to_string(max_passphrase_size) + " bytes"));
    } else {
        FUZZ_CHECK(why.ends_with("holds a NUL byte"));
    }

    // The start a bounded reader sees: up to and with the first "\n", or the read limit, whichever is shorter.
    std::size_t seen = std::min(file.size(), passphrase_file_read_limit);
    if (auto nl = file.find('\n'); nl != std::string_view::npos) seen = std::min(seen, nl + 1);
    std::string why_start;
    const std::optional<std::string_view> from_start = parse(file.substr(0, seen), why_start);
    FUZZ_CHECK(from_start.has_value() == pass.has_value());
    if (pass)
        FUZZ_CHECK(*from_start == *pass);
    else
        FUZZ_CHECK(why_start == why);

    // Whatever follows the first line ending may change: here, cut it off.
    if (auto nl = file.find('\n'); nl != std::string_view::npos && nl + 1 < file.size()) {
        std::string why_cut;
        const std::optional<std::string_view> cut = parse(file.substr(0, nl + 1), why_cut);
        FUZZ_CHECK(cut.has_value() == pass.has_value() && (pass ? *cut == *pass : why_cut == why));
    }
    return 0;
}
