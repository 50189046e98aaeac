// The thread behind an engine_thread (hooks.h): the core's own, so that a caller can only make one and lend it.
#pragma once

#include <varq/hooks.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varq {

struct engine_thread::runner {
    runner() = default;
    // Waits for the task in progress, if any, and ends the thread.
    ~runner();
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    // Runs `task` on the thread once the task before it has returned. False when no thread can be had (resource
    // limits); the caller then does the work itself.
    bool start(std::function<void()> task);
    // Waits until the task started last has returned.
    void wait();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool busy_ = false, ending_ = false;
    std::thread thread_;
};

}  // namespace varq
