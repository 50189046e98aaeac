// Token key handles: the private key file of a key that never leaves a PKCS#11 token. It holds no secret,
// only the key's name as an RFC 7512 URI between two armour lines:
//
//   -----BEGIN VARQ TOKEN KEY-----
//   pkcs11:token=My%20Card;id=%01;type=private
//   -----END VARQ TOKEN KEY-----
//
// A handle may come from someone else, so it never chooses code to load: a URI naming a module
// (module-name=, module-path=) or a PIN (pin-value=, pin-source=) is refused, and so is any attribute the
// URI parser does not know. The modules are those the system registered with p11-kit.
#pragma once

#include <string>
#include <string_view>

namespace varq {

// True when `bytes` (a file's first bytes) start like a handle, so that a key loader hands them here.
bool looks_like_token_handle(std::string_view bytes);

// The URI of the handle held in `bytes`, the whole file named `path`; throws error (kind not_key_file, or
// too_costly for a file over max_token_handle_size bytes) naming `path`.
std::string token_uri_from_handle(std::string_view bytes, const std::string& path);

// Checks `uri` as a handle would hold it (the same refusals, about `path`) and returns the handle's text.
std::string token_handle_text(std::string_view uri, const std::string& path = {});

// Checks `uri` as the token a new key is to be made on (token_keys.h): the refusals of a handle's URI, except
// that it needs no key in it, only a token (token= or serial=).
void check_new_token_key_uri(std::string_view uri, const std::string& path = {});

// Writes the handle of `uri` to `path`, owner-only and complete or not at all; replaces an existing file
// only with `replace`.
void write_token_handle(const std::string& path, std::string_view uri, bool replace = false);

}  // namespace varq
