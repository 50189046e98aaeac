// SoftHSM2 tokens for tests: a real PKCS#11 module, registered with p11-kit by Debian's softhsm2 package,
// with its tokens kept in a test's own folder. No GoogleTest here, for the window's QtTest programs too.
#pragma once

#include <varq/ossl.h>

#include <string>

namespace varq::test {

inline const std::string softhsm_module = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
inline const std::string token_pin = "1234";
inline const std::string token_so_pin = "5678";

// True when SoftHSM2 and OpenSC's pkcs11-tool are installed (scripts/install-deps.sh installs them).
bool softhsm_available();

// Makes a SoftHSM2 configuration whose tokens live in `dir`/tokens and sets SOFTHSM2_CONF to it in this
// process, so that the module here and every program the test runs find them; then initialises a token
// `label` with user PIN token_pin and SO PIN token_so_pin. False when a step fails.
bool make_softhsm_token(const std::string& dir, const std::string& label = "varq test");
// Unsets SOFTHSM2_CONF again.
void forget_softhsm_tokens();

// Generates a key pair `key_type` ("rsa:2048", "rsa:1024", "EC:prime256v1") labelled `key_label`, with
// the hex id `id` when it is not empty, on the token `token_label`, with pkcs11-tool. False on failure.
bool make_token_key(const std::string& token_label, const std::string& key_type, const std::string& key_label,
                    const std::string& id = {});

// The public key of the key `key_label` on the token `token_label`, read out by pkcs11-tool into
// `dir`/`key_label`.der; null when it cannot be read.
pkey_ptr token_public_key(const std::string& dir, const std::string& token_label, const std::string& key_label);

// Generates, through the module, an RSA-2048 pair labelled `key_label` whose private key may sign but not
// decrypt (CKA_DECRYPT false), on the token `token_label`. False on failure.
bool make_token_key_without_decrypt(const std::string& token_label, const std::string& key_label);

// The number of objects on the token `token_label`, private ones included (seen after a login); -1 when
// the token cannot be read.
int token_object_count(const std::string& token_label);

// `sem_key` wrapped with RSA-OAEP-SHA256 for `public_key`, as varq encrypts a file's key.
std::string wrap_for(EVP_PKEY* public_key, const std::string& sem_key);

}  // namespace varq::test
