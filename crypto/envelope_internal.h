// The core's own forms of the work of envelope.h, from envelope.cpp, for its tests, benchmarks and fuzz
// targets: not part of its interface.
#pragma once

#include <varq/envelope.h>

#include <string>
#include <string_view>

namespace varq {

// encrypt_file's work with the failure thrown as error instead of printed; returns the output path.
// A missing source still prints "File not found" first.
std::string encrypt_to_file(const checked_public_key& public_key, const std::string& source_file_name,
                            const hooks& h = {});

// RSA-OAEP-SHA256 wrapping of a symmetric key.
std::string wrap_key(const checked_public_key& public_key, std::string_view sem_key);

// decrypt_to_clear the whole way back: open_encrypted_file, then the rest.
void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h = {});

}  // namespace varq
