/*
 * Joins a caller's message with OpenSSL's newest queued reason and throws the result.
 */
#include <varq/ossl.h>
#include "ossl_internal.h"

#include <openssl/err.h>

namespace varq {

void throw_openssl(const std::string& what, error_kind kind, const std::string& path) {
    std::string reason;
    if (unsigned long code = ERR_peek_last_error(); code != 0) {
        const char* r = ERR_reason_error_string(code);
        if (r != nullptr) reason = r;
    }
    // Emptied before the throw, so a later failure cannot report this reason.
    ERR_clear_error();
    throw error::worded(kind, reason.empty() ? what : what + ": " + reason, path);
}

}  // namespace varq
