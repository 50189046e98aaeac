#include "batch.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <system_error>
#include <utility>

namespace varq::cli {

namespace {

// How many threads read ahead: one fewer than the processors, since the caller's thread unwraps too while it
// waits, and a few at most.
std::size_t helper_threads() {
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cpus > 1 ? cpus - 1 : 1, 1, 3);
}

// Whether `path` still names the file `read` describes, unchanged since: the same inode, size and
// modification time. An earlier file's output published under this name, or a link moved, shows as another
// inode.
bool still_names(const std::string& path, const struct stat& read) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino &&
           now.st_size == read.st_size && now.st_mtim.tv_sec == read.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

// How many files may be read ahead with the descriptors this process may still open: a few are kept for the
// work of the file in turn (its input, its output and folder, the checks of its names) and the rest of the
// command; each file read ahead holds one until its turn. None when the count cannot be had.
std::size_t window_for_free_descriptors(std::size_t most) {
    constexpr std::size_t kept_for_the_turn = 8;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)) return most;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    std::size_t open = 0;
    while (const dirent* e = ::readdir(fds))
        if (e->d_name[0] != '.') ++open;
    ::closedir(fds);
    const std::size_t free = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
    return free > kept_for_the_turn ? std::min(most, free - kept_for_the_turn) : 0;
}

// Whether `failure` is a key that does not match the file.
bool failed_for_mismatch(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const error& e) {
        return e.kind == error_kind::key_mismatch;
    } catch (...) {
        return false;
    }
}

}  // namespace

key_prefetch::key_prefetch(std::vector<private_key_ref> private_keys, const std::vector<std::string>& files,
                           int interrupt_fd, bool (*keep_going)())
    : keys_(std::move(private_keys)),
      window_(window_for_free_descriptors(max_window)),
      files_(files),
      interrupt_fd_(interrupt_fd),
      keep_going_(keep_going) {
    if (window_ == 0) return;  // every file is opened in its turn, as one command per file does
    // The interrupting signals are left to the caller's thread, whose waits they must cut short: the threads
    // start with them blocked.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    try {
        for (std::size_t i = 0, n = std::min(helper_threads(), files.size()); i < n; ++i)
            threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
        // No thread to be had (resource limits): the caller's thread does what the others would have done.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

key_prefetch::~key_prefetch() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

std::optional<std::size_t> key_prefetch::next_to_start() {
    const std::size_t next = std::max(started_, turn_);
    if (ending_ || next >= files_.size() || next >= turn_ + window_ || !keep_going_()) return std::nullopt;
    return next;
}

void key_prefetch::read_ahead(std::size_t index, std::unique_lock<std::mutex>& lock, unwrap_contexts& contexts) {
    started_ = index + 1;
    entries_[index];
    lock.unlock();
    std::optional<ready> work;
    try {
        input_file in = open_input(files_[index]);
        in.interrupt_fd = interrupt_fd_;
        struct stat seen {};
        if (::fstat(in.fd(), &seen) == 0) {
            std::size_t next = 0;
            unwrapped_key key =
                unwrap_ahead([&]() { return next < keys_.size() ? keys_[next++] : private_key_ref(); }, in, contexts);
            work.emplace(ready{std::move(in), std::move(key), seen, next > 0 ? next - 1 : 0, false, next});
            work->none_matched = work->key.failure && failed_for_mismatch(work->key.failure);
        }
    } catch (const std::exception&) {
        // Not opened: the file's turn opens it again, and fails there if it still cannot.
    }
    lock.lock();
    const auto it = entries_.find(index);
    if (it == entries_.end()) {
        // Its turn passed meanwhile (its output was refused): dropped without the lock.
        lock.unlock();
        work.reset();
        lock.lock();
    } else {
        it->second.s = state::done;
        it->second.work = std::move(work);
    }
    if (caller_waits_) changed_.notify_all();
}

void key_prefetch::loop() {
    unwrap_contexts contexts;
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        changed_.wait(lock, [this] { return ending_ || next_to_start(); });
        --idle_;
        if (ending_) return;
        if (const auto index = next_to_start()) read_ahead(*index, lock, contexts);
    }
}

std::optional<key_prefetch::ready> key_prefetch::take(std::size_t index) {
    std::unique_lock lock(mutex_);
    turn_ = index;
    // Files passed over meanwhile: what was read for them goes, and a thread still at one drops its result.
    std::vector<entry> passed;
    while (!entries_.empty() && entries_.begin()->first < index) {
        passed.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
    }
    std::optional<ready> work;
    while (true) {
        const auto it = entries_.find(index);
        if (it == entries_.end()) break;  // not started: left to the caller
        if (it->second.s == state::done) {
            work = std::move(it->second.work);
            entries_.erase(it);
            break;
        }
        // Another thread is at it: rather than wait idle, read a later file ahead meanwhile.
        if (const auto later = next_to_start())
            read_ahead(*later, lock, callers_contexts_);
        else {
            caller_waits_ = true;
            changed_.wait(lock);
            caller_waits_ = false;
        }
    }
    turn_ = index + 1;
    started_ = std::max(started_, turn_);
    const bool wake = idle_ > 0;
    lock.unlock();
    if (wake) changed_.notify_all();  // the window moved on: an idle thread may start another file
    passed.clear();
    if (work && !still_names(files_[index], work->seen)) work.reset();
    return work;
}

}  // namespace varq::cli
