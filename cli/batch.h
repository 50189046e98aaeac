// Decrypting a batch of files on every processor: while one file streams, the private key operations of the
// next few files are done on other threads.
#pragma once

#include <varq/varq.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varq::cli {

// Opens the files of a decryption batch ahead of their turn and unwraps their keys (unwrap_ahead), at most
// `max_window` files past the one in turn, on a few threads that serve the whole batch. The files are still
// worked on one after the other by the caller, which takes each file's work with take() when its turn comes.
struct key_prefetch {
public:
    // A file opened and read ahead, its key unwrapped or the failure kept.
    struct ready {
        input_file in;
        unwrapped_key key;
        struct stat seen;           // the file as it was when read
        std::size_t key_index = 0;  // the key that opened it, when one did
        bool none_matched = false;  // none of the keys matches it: `key` holds that mismatch
        std::size_t keys_tried = 0;
    };

    // At most this many files are held open ahead, and fewer when the process may open few more files
    // (ulimit -n): the file in turn and its output must always find descriptors.
    static constexpr std::size_t max_window = 4;

    // `files` and the keys must outlive this; each file is tried with `private_keys` in turn (a key on a token unwraps
    // one file at a time, whichever thread asks). `interrupt_fd` is given to every input (see
    // input_file::interrupt_fd); once `keep_going` says no, no further file is started.
    key_prefetch(std::vector<private_key_ref> private_keys, const std::vector<std::string>& files, int interrupt_fd,
                 bool (*keep_going)());
    key_prefetch(const key_prefetch&) = delete;
    key_prefetch& operator=(const key_prefetch&) = delete;
    // Waits for the files in progress and ends the threads.
    ~key_prefetch();

    // The work read ahead for files[index], when its turn has come: nothing when no thread got to it (the
    // caller then does it all itself), when it could not be opened, or when files[index] no longer names the
    // file that was read (an earlier file's output took its name, say). Indices are taken in increasing order,
    // each at most once, by one thread; whatever was read ahead for a file skipped meanwhile is dropped. While
    // another thread still unwraps files[index], the calling thread unwraps a later file meanwhile.
    std::optional<ready> take(std::size_t index);

private:
    enum class state { running, done };
    struct entry {
        state s = state::running;
        std::optional<ready> work;
    };

    // The next index a thread may start on, if any; call with the lock held.
    std::optional<std::size_t> next_to_start();
    // Reads files[index] ahead, without the lock, and keeps the result unless its turn has passed meanwhile.
    // `contexts` are the calling thread's.
    void read_ahead(std::size_t index, std::unique_lock<std::mutex>& lock, unwrap_contexts& contexts);
    void loop();

    std::vector<private_key_ref> keys_;
    std::size_t window_;  // how many files past the one in turn may be read ahead
    const std::vector<std::string>& files_;
    int interrupt_fd_;
    bool (*keep_going_)();
    unwrap_contexts callers_contexts_;  // those of the thread that calls take()

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t turn_ = 0;                  // the first index whose turn has not come
    std::size_t started_ = 0;               // every index below this is started, or its turn has passed
    std::map<std::size_t, entry> entries_;  // the files started and not yet taken
    bool ending_ = false;
    std::size_t idle_ = 0;       // threads waiting for a file to start on
    bool caller_waits_ = false;  // take() waits for a file another thread reads
    std::vector<std::thread> threads_;
};

}  // namespace varq::cli
