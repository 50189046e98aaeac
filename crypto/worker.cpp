#include "worker.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace varq {

int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

ordered_worker::ordered_worker(std::function<void(std::size_t)> step, bool threaded) : step_(std::move(step)) {
    if (!threaded) return;
    // The signals a program answers (Ctrl-C, a kill, a hangup) stay with the thread that started the
    // work, which waits on the input and can stop it; the new thread starts with them blocked.
    sigset_t answered, before;
    sigemptyset(&answered);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&answered, sig);
    const bool masked = pthread_sigmask(SIG_BLOCK, &answered, &before) == 0;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had (resource limits): the same steps run inline instead.
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ordered_worker::~ordered_worker() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    thread_.join();
}

void ordered_worker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || done_ < handed_; });
        if (stopping_) return;
        std::size_t item = done_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            step_(item);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (failed) {
            failure_ = failed;
            stopping_ = true;
        } else {
            ++done_;
        }
        work_done_.notify_one();
        if (failed) return;
    }
}

void ordered_worker::rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
}

void ordered_worker::hand_over() {
    if (!thread_.joinable()) {
        step_(handed_++);
        ++done_;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        rethrow_failure();
        ++handed_;
    }
    work_ready_.notify_one();
}

void ordered_worker::wait_for(std::size_t count) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    work_done_.wait(lock, [&] { return done_ >= count || failure_; });
    rethrow_failure();
}

}  // namespace varq
