// Base64url (RFC 4648 section 5) with "=" padding. The decoder is strict: only the alphabet, padding only
// at the end, a length that is a multiple of four, and unused bits zero; anything else is rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varq {

// Writes base64_size(n) characters for `n` bytes to `out`.
void base64url_encode(const std::uint8_t* in, std::size_t n, char* out);
std::string base64url_encode(std::string_view bytes);

// Decodes `n` characters (a multiple of 4) into `out`; returns the number of bytes written, or nothing
// when the text is not canonical base64url. `final` allows "=" padding in the last group.
std::optional<std::size_t> base64url_decode(const char* in, std::size_t n, std::uint8_t* out, bool final = true);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace varq
