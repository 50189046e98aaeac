// RAII holders for OpenSSL handles, and secret wiping.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <varq/error.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace varq {

template <auto Free>
struct ossl_free {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
template <typename T, auto Free>
using ossl_ptr = std::unique_ptr<T, ossl_free<Free>>;

using pkey_ptr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = ossl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using cipher_ctx_ptr = ossl_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using mac_ptr = ossl_ptr<EVP_MAC, EVP_MAC_free>;
using mac_ctx_ptr = ossl_ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// Memory from OpenSSL's secure heap, which start_secure_heap() (process.h) sets up locked in memory and
// kept out of core dumps; before that, or where it is full, OpenSSL's ordinary heap. What it frees is wiped.
template <class T>
struct secure_allocator {
    using value_type = T;
    secure_allocator() = default;
    template <class U>
    secure_allocator(const secure_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (void* p = OPENSSL_secure_malloc(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t n) noexcept { OPENSSL_secure_clear_free(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const secure_allocator<U>&) const noexcept {
        return true;
    }
};

// The text of a secret that lasts (a symmetric key, a passphrase), in the secure heap. A string of up to 15
// bytes lives inside the object itself: a holder of shorter secrets reserves more room first.
using secret_string = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

// Wipes a secret held in a string (key text, decoded key bytes, plaintext) when it goes out of scope.
struct wipe_on_exit {
    std::string& s;
    ~wipe_on_exit() { wipe(s); }
    template <class String>
    static void wipe(String& str) noexcept {
        if (!str.empty()) OPENSSL_cleanse(str.data(), str.size());
        str.clear();
    }
};
// The same for a secret_string.
struct wipe_secret_on_exit {
    secret_string& s;
    ~wipe_secret_on_exit() { wipe_on_exit::wipe(s); }
};

}  // namespace varq
