// The core's own helpers from file_io.cpp, for its other sources: not part of its interface.
#pragma once

#include <varq/file_io.h>

#include <cstdint>
#include <string>

namespace varq {

// The bytes of `in` from where it stands to its end as opened; unknown_size when its size is.
std::uint64_t bytes_left(const input_file& in);

// Removes the file at `path`, if there is one, and makes the removal durable before returning.
void remove_durably(const std::string& path);

}  // namespace varq
