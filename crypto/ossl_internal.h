// What the core's OpenSSL callers share and the front ends do not need.
#pragma once

#include <varq/ossl.h>

namespace varq {

// Throws `error` with `what`, followed by OpenSSL's reason when its queue holds one; clears the queue. `what`
// may name `path` with the mark {path}. Of kind crypto_library unless the caller knows better.
[[noreturn]] void throw_openssl(const std::string& what, error_kind kind = error_kind::crypto_library,
                                const std::string& path = {});

// A scratch buffer for secrets (plaintext, key bytes), wiped when it goes out of scope.
struct secret_buffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
    explicit secret_buffer(std::size_t n) : bytes(new unsigned char[n]), size(n) {}
    ~secret_buffer() { OPENSSL_cleanse(bytes.get(), size); }
    secret_buffer(const secret_buffer&) = delete;
    secret_buffer& operator=(const secret_buffer&) = delete;
    unsigned char* data() { return bytes.get(); }
};

}  // namespace varq
