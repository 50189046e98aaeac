// What a program holding private keys and plaintext does to itself at start.
#pragma once

namespace varq {

// Keeps the process's memory out of core dumps and away from other processes of the same user: the core
// size limit goes to 0 (soft and hard) and the process becomes non-dumpable, which also stops ptrace by
// them. Call it first thing in main(). Returns false when the system refused either step.
bool forbid_core_dumps() noexcept;

}  // namespace varq
