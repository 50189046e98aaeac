// The core's own helpers from fernet.cpp, for its other sources: not part of its interface.
#pragma once

#include <varq/file_io.h>
#include <varq/hooks.h>

#include <cstdint>
#include <functional>
#include <string>

namespace varq {

// A byte source that reads `in` from where it stands.
byte_source file_source(input_file& in);

// The one way a decrypted file is made, in every direction back: a new file at `output_file`, mode 0600 and
// never `in` itself, with room asked for the largest content a token of `token_size` characters can hold
// (none asked when that is unknown_size). Once it exists, `decrypt` is run with its sink and the hooks for the
// work; the output is published after `decrypt` returns, replacing an existing file or, with `replace` false,
// keeping it. A failure or a stop leaves nothing at `output_file`.
void decrypt_into_file(const input_file& in, std::uint64_t token_size, const std::string& output_file, const hooks& h,
                       bool replace, const std::function<void(const byte_sink& sink, const hooks& work)>& decrypt);

}  // namespace varq
