#include "worker.h"

#include <sched.h>

#include <system_error>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace varq {

namespace {

// How long a thread watches before it sleeps: about 50 microseconds of pause instructions.
constexpr int watch_rounds = 2000;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches until `ready` holds, for at most watch_rounds, while `other_asleep` does not; true when it holds.
template <typename Ready>
bool watch(Ready ready, const std::atomic<bool>& other_asleep) {
    for (int i = 0; i < watch_rounds; ++i) {
        if (ready()) return true;
        if (other_asleep.load(std::memory_order_relaxed)) return false;
        cpu_pause();
    }
    return false;
}

}  // namespace

int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

engine_thread::~engine_thread() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool engine_thread::start(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    task_ = std::move(task);
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

void engine_thread::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void engine_thread::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || task_; });
        if (!task_) return;
        std::function<void()> task = std::move(task_);
        task_ = nullptr;
        lock.unlock();
        task();  // ordered_worker::run(), which catches its steps' failures
        task = nullptr;
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

ordered_worker::ordered_worker(std::function<void(std::size_t)> step, bool threaded, engine_thread* shared)
    : step_(std::move(step)) {
    if (!threaded) return;
    if (shared != nullptr) {
        threaded_ = shared->start([this] { run(); });
        if (threaded_) shared_ = shared;
    } else {
        try {
            thread_ = std::thread([this] { run(); });
            threaded_ = true;
        } catch (const std::system_error&) {
            // No thread to be had (resource limits): the same steps run inline instead.
        }
    }
    spin_ = threaded_ && usable_processors() >= 2;
}

ordered_worker::~ordered_worker() {
    if (!threaded_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    if (shared_ != nullptr)
        shared_->wait();
    else
        thread_.join();
}

void ordered_worker::run() {
    for (;;) {
        const std::size_t item = done_.load(std::memory_order_relaxed);  // only this thread changes done_
        auto ready = [&] {
            return stopping_.load(std::memory_order_acquire) || handed_.load(std::memory_order_acquire) > item;
        };
        if (!(spin_ && watch(ready, caller_asleep_))) {
            std::unique_lock lock(mutex_);
            worker_asleep_ = true;
            work_ready_.wait(lock, ready);
            worker_asleep_ = false;
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        std::exception_ptr failed;
        try {
            step_(item);
        } catch (...) {
            failed = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            if (failed) {
                failure_ = failed;
                failed_.store(true, std::memory_order_release);
                stopping_.store(true, std::memory_order_release);
            } else {
                done_.store(item + 1, std::memory_order_release);
            }
        }
        work_done_.notify_one();
        if (failed) return;
    }
}

void ordered_worker::rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
}

void ordered_worker::hand_over() {
    if (!threaded_) {
        const std::size_t item = handed_.load(std::memory_order_relaxed);
        step_(item);
        handed_.store(item + 1, std::memory_order_relaxed);
        done_.store(item + 1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        rethrow_failure();
        handed_.store(handed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    work_ready_.notify_one();
}

void ordered_worker::wait_for(std::size_t count) {
    if (!threaded_) return;
    auto ready = [&] {
        return done_.load(std::memory_order_acquire) >= count || failed_.load(std::memory_order_acquire);
    };
    if (!(spin_ && watch(ready, worker_asleep_))) {
        std::unique_lock lock(mutex_);
        caller_asleep_ = true;
        work_done_.wait(lock, ready);
        caller_asleep_ = false;
    }
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    rethrow_failure();
}

}  // namespace varq
