// The one way the core writes the file a piece of work makes, in either direction.
#pragma once

#include <varq/file_io.h>
#include "file_io_internal.h"
#include "hooks_internal.h"
#include "token_engine.h"

#include <cstdint>
#include <string>

namespace varq {

// The output of one piece of work: created before the work starts (never the file `source` itself), fed
// through sink(), and published by publish() once the work has ended and the caller, asked once more,
// has not stopped it. The work reports through `work.h`; a failure or a stop leaves nothing at `path`.
struct published_output {
    atomic_output file;
    publishing_hooks work;

    published_output(const std::string& path, unsigned mode, const input_file& source, const hooks& caller)
        : file(path, mode, &source), work(caller) {}

    byte_sink sink() {
        return [this](std::string_view bytes) { file.write(bytes); };
    }
    void publish(bool replace) {
        work.confirm();
        file.commit(replace);
    }
};

}  // namespace varq
