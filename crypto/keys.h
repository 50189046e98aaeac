// RSA key pairs and their PEM key files.
#pragma once

#include "ossl.h"

#include <string>

namespace varq {

struct key_file_names {
    std::string pri_filename;
    std::string pub_filename;
};

// Today's key file names (local date), inside `dir` when it is not empty.
key_file_names todays_key_file_names(const std::string& dir = "");

// Makes a 2048-bit RSA pair and writes the private key (PKCS #1 PEM, mode 0600) and the public key
// (SubjectPublicKeyInfo PEM). Unless `replace` is set, fails when a key file of either name exists,
// so that an existing pair is never lost by accident.
key_file_names generate_key_files(const std::string& dir = "", bool replace = false);

// Load PEM key files. The private key must not be protected by a pass phrase (nothing ever prompts).
pkey_ptr load_public_key_file(const std::string& path);
pkey_ptr load_private_key_file(const std::string& path);

}  // namespace varq
