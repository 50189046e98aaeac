#include <varq/passphrase_file.h>

#include <varq/error.h>
#include <varq/format.h>

namespace varq {

namespace {

[[noreturn]] void refuse(error_kind kind, const std::string& path, const std::string& why) {
    throw error::worded(kind, "the passphrase in {path} " + why, path);
}

}  // namespace

std::string_view passphrase_from_file_bytes(std::string_view bytes, const std::string& path) {
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A start of the file that holds passphrase_file_read_limit bytes and no line ending is too long already,
    // whatever follows.
    if (line.size() > max_passphrase_size)
        refuse(error_kind::too_costly, path, "is longer than " + std::to_string(max_passphrase_size) + " bytes");
    if (line.find('\0') != std::string_view::npos) refuse(error_kind::unusable_passphrase, path, "holds a NUL byte");
    return line;
}

}  // namespace varq
