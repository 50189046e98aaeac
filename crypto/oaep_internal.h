// EME-OAEP decoding (RFC 8017, 7.1.2) with SHA-256 and MGF1-SHA256, for a token that only does the raw RSA
// operation: the core's own, not part of its interface.
#pragma once

#include <varq/ossl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace varq {

// The one failure of every unwrap, whatever went wrong in it, about the encrypted file `about` (or none):
// the kind key_mismatch and the words "the private key does not match this file, or the file is damaged".
[[noreturn]] void throw_key_mismatch(const std::string& about);

// XORs `out` with MGF1-SHA256(`seed`), as long as `out`.
void mgf1_sha256_xor(unsigned char* out, std::size_t out_size, const unsigned char* seed, std::size_t seed_size);

// The message inside `em`, the raw RSA result of a wrapped key (wrapped_key_size bytes, leading zeros kept),
// encoded with SHA-256, MGF1-SHA256 and `label` (varq's own label is empty). Nothing in the decoding branches
// on or indexes memory by the secret bytes before its one verdict; any fault in `em` throws
// throw_key_mismatch's failure, the same for every fault.
secret_string oaep_sha256_decode(std::string_view em, const std::string& about, std::string_view label = {});

}  // namespace varq
