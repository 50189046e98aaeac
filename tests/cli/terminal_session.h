// varq-cli run in a session of its own, with or without a controlling terminal, as a user at a terminal
// would run it: the prompts it shows there, and what is typed in reply.
#pragma once

#include "cli_harness.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varq::cli_test {

// One step of a conversation on the terminal: wait until the terminal shows `prompt`, then type `reply`,
// but not before `not_before`.
struct exchange {
    std::string prompt, reply;
    std::chrono::system_clock::time_point not_before{};
};

struct session_result {
    int exit_code = -1;
    std::string out, err;
    std::string terminal;    // everything the program wrote to its terminal
    std::string stdin_left;  // what standard input still held afterwards
};

// Runs varq-cli in `cwd` in a new session. With `on_terminal`, a pseudo-terminal becomes its controlling
// terminal (so /dev/tty is the pty) and `script` is typed into it; otherwise it has no terminal at all.
// Standard input is a pipe holding `stdin_data`, so that a test can tell whether the program read it. With
// `user`, it runs as that user (see test::child_options::user), its terminal opened before the switch.
session_result run_session(const std::vector<std::string>& args, const fs::path& cwd, bool on_terminal,
                           const std::vector<exchange>& script = {}, const std::string& stdin_data = "",
                           std::optional<uid_t> user = std::nullopt);

}  // namespace varq::cli_test
