/*
 * Sets process-wide protection for secrets in memory, against core dumps and swapping.
 */
#include <varq/process.h>

#include <varq/format.h>

#include <openssl/crypto.h>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace varq {

bool forbid_core_dumps() noexcept {
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool hidden = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    // Both calls have run by now, so a refusal of one does not keep the other from taking effect.
    return limited && hidden;
}

bool start_secure_heap() noexcept {
    if (CRYPTO_secure_malloc_initialized() == 1) return true;
    // 1: made and locked; 2: made, but mlock or madvise refused.
    return CRYPTO_secure_malloc_init(secure_heap_size, secure_heap_min_block) == 1;
}

}  // namespace varq
