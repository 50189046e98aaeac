// A second thread for the token engine that outlives one file. A caller working through many files makes one
// and lends it to each call through hooks::thread, so that the files share one thread instead of starting one
// each. The thread starts on first use and ends with this object. One call at a time may use it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varq {

struct engine_thread {
    engine_thread() = default;
    // Waits for the task in progress, if any, and ends the thread.
    ~engine_thread();
    engine_thread(const engine_thread&) = delete;
    engine_thread& operator=(const engine_thread&) = delete;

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
