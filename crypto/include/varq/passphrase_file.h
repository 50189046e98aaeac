// The passphrase held in a passphrase file: the bytes of its first line, without the line ending.
#pragma once

#include <varq/error.h>

#include <string>
#include <string_view>

namespace varq {

// The passphrase in a passphrase file whose first bytes are `bytes`, as a view into `bytes` (no copy of the
// secret is made; the caller keeps `bytes` alive and wipes it). `path` only names the file in the messages.
//
// The passphrase is the first line exactly as its bytes stand, in any encoding, without its line ending:
// "\n" or "\r\n"; a "\r" just before the end of the file is dropped too. A file without a line ending holds
// one line. What follows the first line is never looked at.
// Throws error when that line is longer than max_passphrase_size bytes (error_kind::too_costly, as a typed
// passphrase that long is), or holds a NUL byte (which no terminal can type, so a key protected with it
// could only be opened from a file).
//
// `bytes` is the whole file, or any longer start of it than passphrase_file_read_limit bytes or than its first
// line ending: a reader of a pipe stops at the first "\n" or after that many bytes, and the answer is the
// same as for the whole file.
std::string_view passphrase_from_file_bytes(std::string_view bytes, const std::string& path);

}  // namespace varq
