#include "async/ThreadPool.h"

#include <exception>
#include <utility>

#include "platform/ThreadSignals.h"

namespace Async {

namespace {

thread_local const ThreadPool* currentPool = nullptr;  // the pool whose thread this is
// The pool whose timed work this thread runs now: what that work posts, this thread takes next.
thread_local const ThreadPool* takesOwnPosts = nullptr;
// See KeepPostsHere.
thread_local const ThreadPool* keptFor = nullptr;
thread_local std::vector<std::function<void()>>* keptPosts = nullptr;

// Work items own their error handling; an escaping exception must not kill the pool.
void RunGuarded(std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threadCount) {
    // Made here, so that a system out of descriptors fails the pool's making, not a thread.
    sleepers_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        sleepers_.push_back(std::make_unique<Sleeper>());
    }
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this, &self = *sleepers_[i]] { Run(self); });
    }
    // Return only once every thread runs: a process that exits while a thread is still being
    // created can deadlock in the Windows loader.
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return running_ == threadCount; });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        while (Sleeper* sleeper = TakeSleeperLocked()) {
            sleeper->Wake();
        }
    }
    for (auto& thread : threads_) {
        thread.join();
    }
}

ThreadPool& ThreadPool::Shared() {
    // Two: the service's flow runs on one, and a service stop may hold the other while it waits
    // for the host (the flow must still go on meanwhile). Blocking file work is brief and rare.
    static ThreadPool* const pool = new ThreadPool(2);
    return *pool;
}

ThreadPool::Sleeper* ThreadPool::TakeSleeperLocked() {
    if (!idle_.empty()) {
        Sleeper* sleeper = idle_.back();
        idle_.pop_back();
        return sleeper;
    }
    return std::exchange(watcher_, nullptr);  // it stops watching to take the work
}

ThreadPool::Sleeper* ThreadPool::WatchNearestLocked() {
    Clock::time_point nearest = *timers_.Nearest();
    if (watcher_ != nullptr) {
        // Woken, it waits again, until the nearer deadline.
        return watcher_->Shorten(nearest) ? nullptr : watcher_;
    }
    if (IsPoolThread()) {
        return nullptr;  // this thread watches once it is back in its loop
    }
    if (idle_.empty()) {
        return nullptr;  // the first thread back in its loop watches
    }
    // The thread that went idle last becomes the watcher, woken only when it must look anew.
    Sleeper* sleeper = idle_.back();
    idle_.pop_back();
    watcher_ = sleeper;
    return sleeper->Shorten(nearest) ? nullptr : sleeper;
}

ThreadPool::KeepPostsHere::KeepPostsHere(ThreadPool& pool,
                                         std::vector<std::function<void()>>& kept) noexcept {
    keptFor = &pool;
    keptPosts = &kept;
}

ThreadPool::KeepPostsHere::~KeepPostsHere() {
    keptFor = nullptr;
    keptPosts = nullptr;
}

void ThreadPool::Post(std::function<void()> work) {
    if (keptFor == this) {
        keptPosts->push_back(std::move(work));
        return;
    }
    Sleeper* sleeper = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        if (takesOwnPosts != this) {
            sleeper = TakeSleeperLocked();
        }
    }
    // Outside the lock, so that the thread does not wake only to wait for it. The sleeper stays
    // valid: its thread ends only once the pool stops.
    if (sleeper != nullptr) {
        sleeper->Wake();
    }
}

ThreadPool::TimerId ThreadPool::PostAt(Clock::time_point deadline, std::function<void()> work) {
    Sleeper* sleeper = nullptr;
    TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        bool nearest = false;
        id = timers_.Add(deadline, std::move(work), nearest);
        if (nearest) {
            sleeper = WatchNearestLocked();
        }
    }
    if (sleeper != nullptr) {
        sleeper->Wake();
    }
    return id;
}

bool ThreadPool::Cancel(TimerId id) {
    std::optional<std::function<void()>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped = timers_.Remove(id);
    return dropped.has_value();
}

std::size_t ThreadPool::PendingTimedCount() {
    std::lock_guard lock(mutex_);
    return timers_.Size();
}

bool ThreadPool::IsPoolThread() const noexcept {
    return currentPool == this;
}

void ThreadPool::Run(Sleeper& self) {
    Platform::KeepStopSignalsAwayFromThisThread();
    currentPool = this;
    std::unique_lock lock(mutex_);
    ++running_;
    started_.notify_all();
    for (;;) {
        if (auto due = timers_.TakeDue(Clock::now())) {
            lock.unlock();
            takesOwnPosts = this;
            RunGuarded(*due);
            takesOwnPosts = nullptr;
            due.reset();
            lock.lock();
            continue;
        }
        if (!queue_.empty()) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            RunGuarded(work);
            work = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
        if (auto nearest = timers_.Nearest(); nearest && watcher_ == nullptr) {
            watcher_ = &self;
            self.Arm(*nearest);
        } else {
            idle_.push_back(&self);
            self.Arm(std::nullopt);  // WatchNearestLocked may give it a deadline meanwhile
        }
        lock.unlock();
        self.Wait();
        lock.lock();
        // Woken for work, by the deadline, or for nothing: whatever it waited as, it looks
        // again.
        if (watcher_ == &self) {
            watcher_ = nullptr;
        }
        std::erase(idle_, &self);
    }
}

}  // namespace Async
