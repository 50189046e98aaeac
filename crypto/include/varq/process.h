// What a program holding private keys and plaintext does to itself at start.
#pragma once

namespace varq {

// Keeps the process's memory out of core dumps and away from other processes of the same user: the core
// size limit goes to 0 (soft and hard) and the process becomes non-dumpable, which also stops ptrace by
// them. Call it first thing in main(). Returns false when the system refused either step.
bool forbid_core_dumps() noexcept;

// Sets up OpenSSL's secure heap, which holds the symmetric keys, the passphrases and the numbers of private
// keys: locked in memory, so never written to swap, and left out of core dumps. Call it once at start, before
// any thread. Returns false when the heap could not be made or not locked (a low RLIMIT_MEMLOCK): the
// program still works, with those secrets in ordinary memory.
bool start_secure_heap() noexcept;

}  // namespace varq
