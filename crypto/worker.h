// A second thread for the token engine: it runs one step per item, in the order the items are handed over,
// while the caller's thread prepares the next ones.
#pragma once

#include "engine_thread.h"

#include <atomic>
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
    // Runs `step(i)` for items i = 0, 1, 2, ... on `shared` when given, else on a thread of its own. With
    // `threaded` false, or when no thread can be had, each step runs inline in hand_over(), so both ways run
    // the same code in the same order.
    ordered_worker(std::function<void(std::size_t item)> step, bool threaded, engine_thread* shared = nullptr);
    // Stops after the step in progress, if any, and waits for it.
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
    void check_load();

    std::function<void(std::size_t)> step_;
    bool threaded_ = false;
    // Whether a thread about to wait first watches the other for a moment: a step takes tens of
    // microseconds, and a sleep and a wake-up per step cost more than that. Only while each of the two
    // threads has a processor of its own; looked at again every few megabytes.
    std::atomic<bool> spin_{false};
    int processors_ = 1;
    std::mutex mutex_;
    std::condition_variable work_ready_, work_done_;
    // Written under mutex_; read without it by a thread that watches before it sleeps.
    std::atomic<std::size_t> handed_{0}, done_{0};
    std::atomic<bool> stopping_{false}, failed_{false};
    // Set while that thread sleeps, so that the other does not watch for a thread that is not working.
    std::atomic<bool> worker_asleep_{false}, caller_asleep_{false};
    std::exception_ptr failure_;
    engine_thread* shared_ = nullptr;  // the borrowed thread, when the steps run on one
    std::thread thread_;               // the thread of its own, when the steps run on one
};

}  // namespace varq
