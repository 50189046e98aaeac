// Passphrase helpers the core and its tests share.
#pragma once

#include <string_view>

namespace varq {

// True when `a` and `b` are the same passphrase; equal lengths are compared in constant time.
bool same_passphrase(std::string_view a, std::string_view b);

}  // namespace varq
