// Fuzz target: loading PEM key files, public and private.
//
// The input is the key file. Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes or leaks;
//  - whatever loads is an RSA key, and no file loads both as a public and as a private key;
//  - a loaded key can be used as the core would use it: a 2048-bit public key wraps a symmetric key,
//    a 2048-bit private key tries to unwrap a wrapped key; either may only fail with varq::error;
//  - a protected key whose derivation would cost more than the caps of format.h is reported too costly,
//    and the loader refuses every key reported too costly or unsupported with that kind, whatever the
//    passphrase (so before deriving anything: keys within the caps are never derived here).
#include <varq/envelope.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "envelope_internal.h"
#include "fuzz_util.h"

#include <string>
#include <string_view>

namespace {

using namespace varq;

struct fixture {
    fuzz::scratch_dir dir;
    std::string path = dir.file("key.pem");
};

fixture& state() {
    static fixture f;
    return f;
}

pkey_ptr try_load(pkey_ptr (*load)(const std::string&), const std::string& path) {
    try {
        return load(path);
    } catch (const error&) {
        return nullptr;
    }
}

// Runs one use of a loaded key; a key that loads but cannot do the job must fail cleanly.
template <typename F>
void try_use(F&& use) {
    try {
        use();
    } catch (const error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fixture& f = state();
    fuzz::write_whole(f.path, std::string_view(reinterpret_cast<const char*>(data), size));

    try {
        const key_protection p = key_file_protection(f.path);
        const std::uint64_t cap = p.kdf == key_kdf::pbkdf2   ? max_pbkdf2_work
                                  : p.kdf == key_kdf::scrypt ? max_scrypt_work
                                  : p.kdf == key_kdf::pkcs12 ? max_pkcs12_iterations
                                                             : ~std::uint64_t{0};
        if (p.work > cap || p.memory > max_scrypt_memory) FUZZ_CHECK(p.refusal == error_kind::too_costly);
        if (p.refusal != error_kind::other) {
            try {
                load_either_key_file(f.path, "a passphrase");
                FUZZ_CHECK(false);
            } catch (const error& e) {
                FUZZ_CHECK(e.kind == p.refusal);
            }
        }
    } catch (const error&) {}

    pkey_ptr pub = try_load(load_public_key_file, f.path);
    pkey_ptr pri = try_load(load_private_key_file, f.path);
    FUZZ_CHECK(!(pub && pri));

    if (pub) {
        FUZZ_CHECK(EVP_PKEY_is_a(pub.get(), "RSA"));
        try_use([&] {
            std::string wrapped = wrap_key(check_public_key(pub.get()), "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
            FUZZ_CHECK(wrapped.size() == wrapped_key_size);
        });
    }
    if (pri) {
        FUZZ_CHECK(EVP_PKEY_is_a(pri.get(), "RSA"));
        if (EVP_PKEY_get_bits(pri.get()) == rsa_bits)
            try_use([&] { decrypt_file(pri.get(), std::string(wrapped_key_size, '\x5a')); });
    }
    return 0;
}
