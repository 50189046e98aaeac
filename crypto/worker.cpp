#include "worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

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

// Threads of the whole machine ready to run now, by the kernel's count in /proc/loadavg ("0.5 0.4 0.3 2/345
// 6789"); 0 when it cannot be read.
int runnable_threads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    int running = 0;
    if (std::sscanf(text, "%*s %*s %*s %d/", &running) != 1) return 0;
    return running;
}

// Starts a thread running `body`. The signals a program answers (Ctrl-C, a kill, a hangup) stay with the
// thread that started the work, which waits on the input and can stop it; the new thread starts with them
// blocked. Throws std::system_error when no thread can be had.
std::thread start_thread(std::function<void()> body) {
    sigset_t answered, before;
    sigemptyset(&answered);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&answered, sig);
    const bool masked = pthread_sigmask(SIG_BLOCK, &answered, &before) == 0;
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

// Hand-overs between two looks at the machine's load: about 4 MiB of work.
constexpr std::size_t load_check_interval = 32;

}  // namespace

int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

engine_thread::engine_thread() : runner_(std::make_unique<runner>()) {}

engine_thread::~engine_thread() = default;

engine_thread::runner::~runner() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool engine_thread::runner::start(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!thread_.joinable()) {
        try {
            thread_ = start_thread([this] { loop(); });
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

void engine_thread::runner::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void engine_thread::runner::loop() {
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
        threaded_ = shared->get().start([this] { run(); });
        if (threaded_) shared_ = shared;
    } else {
        try {
            thread_ = start_thread([this] { run(); });
            threaded_ = true;
        } catch (const std::system_error&) {
            // No thread to be had (resource limits): the same steps run inline instead.
        }
    }
    if (threaded_) {
        processors_ = usable_processors();
        check_load();
    }
}

void ordered_worker::check_load() {
    // Watching pays only while both threads have a processor each: with more threads ready than processors,
    // a watching thread takes the time of the one it waits for.
    const int running = runnable_threads();
    spin_.store(processors_ >= 2 && running > 0 && running <= processors_, std::memory_order_relaxed);
}

ordered_worker::~ordered_worker() {
    if (!threaded_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    if (shared_ != nullptr)
        shared_->get().wait();
    else
        thread_.join();
}

void ordered_worker::run() {
    for (;;) {
        const std::size_t item = done_.load(std::memory_order_relaxed);  // only this thread changes done_
        auto ready = [&] {
            return stopping_.load(std::memory_order_acquire) || handed_.load(std::memory_order_acquire) > item;
        };
        if (!(spin_.load(std::memory_order_relaxed) && watch(ready, caller_asleep_))) {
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
    std::size_t handed = 0;
    {
        std::lock_guard lock(mutex_);
        rethrow_failure();
        handed = handed_.load(std::memory_order_relaxed) + 1;
        handed_.store(handed, std::memory_order_release);
    }
    work_ready_.notify_one();
    if (handed % load_check_interval == 0) check_load();
}

void ordered_worker::wait_for(std::size_t count) {
    if (!threaded_) return;
    auto ready = [&] {
        return done_.load(std::memory_order_acquire) >= count || failed_.load(std::memory_order_acquire);
    };
    if (!(spin_.load(std::memory_order_relaxed) && watch(ready, worker_asleep_))) {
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
