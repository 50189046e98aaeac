// Fuzz target: the whole decryption of an encrypted file with a fixed private key
// (open, split at 256 bytes, unwrap, verify, decrypt, write the ".clear" file).
//
// The input is the encrypted file. Properties:
//  - every failure is varq::error; no other exception escapes and nothing crashes;
//  - a failure leaves the folder exactly as it was: no ".clear" file, not even an empty one, and no
//    temporary file;
//  - a success writes exactly the content that unwrapping and decrypting the same bytes in memory gives
//    (checked on success only: a second RSA operation on every failing input would halve the speed).
// The private key is the test-only key beside this file; the seed corpus holds files encrypted for it.
#include <varq/envelope.h>
#include <varq/fernet.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "envelope_internal.h"
#include "fuzz_util.h"
#include "token_engine.h"

#include <unistd.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace varq;

struct fixture {
    fuzz::scratch_dir dir;
    pkey_ptr key = load_private_key_file(VARQ_FUZZ_PRIVATE_KEY);
    std::string input = dir.file("in.varq");
    std::string output = input + std::string(decrypted_suffix);
};

fixture& state() {
    static fixture f;
    return f;
}

std::optional<std::string> decrypt_in_memory(EVP_PKEY* key, std::string_view file) {
    try {
        if (file.size() < wrapped_key_size) return std::nullopt;
        secret_string sem_key = decrypt_file(key, file.substr(0, wrapped_key_size));
        wipe_secret_on_exit wipe{sem_key};
        return fernet_decrypt(sem_key, file.substr(wrapped_key_size));
    } catch (const error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fixture& f = state();
    std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzz::write_whole(f.input, file);

    hooks quiet{[](std::string_view) {}, {}};
    bool decrypted = false;
    try {
        decrypt_to_clear(f.key.get(), f.input, quiet);
        decrypted = true;
    } catch (const error&) {}

    if (!decrypted) {
        FUZZ_CHECK(fuzz::list_names(f.dir.path) == std::vector<std::string>{"in.varq"});
        return 0;
    }
    FUZZ_CHECK(fuzz::list_names(f.dir.path) == (std::vector<std::string>{"in.varq", "in.varq.clear"}));
    FUZZ_CHECK(fuzz::read_whole(f.output) == decrypt_in_memory(f.key.get(), file));
    ::unlink(f.output.c_str());
    return 0;
}
