// Standard input and standard output as the ends of an encryption or decryption, for pipelines.
#pragma once

#include <varq/file_io.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varq::cli {

// Asked while waiting on a slow pipe; false abandons the work (a signal asked us to stop).
using keep_going = std::function<bool()>;

bool stdin_is_terminal();
bool stdout_is_terminal();

// Standard input as an input of the core, with the number of bytes left in it when it is a regular file
// (a redirection), otherwise unknown_size. Throws error for a folder.
struct standard_input {
    input_file in;
    std::uint64_t size;
};
standard_input open_standard_input();

// Writes all of `bytes` to standard output; throws error when it cannot (a closed pipe, a full disk).
void write_standard_output(std::string_view bytes, const keep_going& go_on);

// Decrypted content held back until the token has verified: an unnamed file (O_TMPFILE, mode 0600) in
// $TMPDIR (else /tmp), which the kernel removes however the process ends. Nothing of it reaches standard
// output before copy_to_standard_output().
struct spool {
    std::string dir;
    int fd = -1;

    spool();  // throws error when the folder cannot hold an unnamed file
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;
    ~spool();

    void write(std::string_view bytes);
    void copy_to_standard_output(const keep_going& go_on);
};

}  // namespace varq::cli
