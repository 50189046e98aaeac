// A second thread for the token engine: it runs one step per item, in the order the items are handed over,
// while the caller's thread prepares the next ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace varq {

// Processors this process may run on (its affinity mask, which taskset and container limits narrow).
int usable_processors();

struct ordered_worker {
    // Runs `step(i)` for items i = 0, 1, 2, ... With `threaded` false, or when no thread can be started,
    // each step runs inline in hand_over(), so both ways run the same code in the same order.
    ordered_worker(std::function<void(std::size_t item)> step, bool threaded);
    // Stops after the step in progress, if any, and waits for the thread.
    ~ordered_worker();
    ordered_worker(const ordered_worker&) = delete;
    ordered_worker& operator=(const ordered_worker&) = delete;

    // Hands over the next item. Everything the caller wrote for it before this call is visible to its step.
    void hand_over();
    // Waits until at least `count` steps have ended; after that their work is visible to the caller.
    // Rethrows a step's failure.
    void wait_for(std::size_t count);

private:
    void run();
    void rethrow_failure();

    std::function<void(std::size_t)> step_;
    std::mutex mutex_;
    std::condition_variable work_ready_, work_done_;
    std::size_t handed_ = 0, done_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // not joinable when the steps run inline
};

}  // namespace varq
