// Keys that never leave a PKCS#11 token: the unwrap of a file's key on the token. The core's own for now;
// the key loader and the front ends reach it through a handle (token_handle.h).
#pragma once

#include <varq/ossl.h>

#include <string>
#include <string_view>

namespace varq {

// The key of an encrypted file whose wrapped key is `wrapped`, unwrapped on the token by the private key
// `uri` names (a URI a handle may hold), logged in with `pin`. The modules are those registered with p11-kit;
// the session is logged out and the modules finalised on every path. RSA-OAEP with SHA-256 and MGF1-SHA256
// where the token takes those parameters; otherwise the raw RSA operation and oaep_sha256_decode. A wrapped
// key the token's key does not open fails as every unwrap does (kind key_mismatch), about `about`.
secret_string token_unwrap(std::string_view uri, std::string_view pin, std::string_view wrapped,
                           const std::string& about);

}  // namespace varq
