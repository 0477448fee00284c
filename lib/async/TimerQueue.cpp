#include "async/TimerQueue.h"

#include "platform/ThreadSignals.h"

namespace Async {

TimerQueue::TimerQueue() : thread_([this] { Run(); }) {
    // Return only once the thread runs (see ThreadPool: thread creation racing process exit).
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return running_; });
}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TimerQueue& TimerQueue::Shared() {
    static TimerQueue* const queue = new TimerQueue();
    return *queue;
}

std::optional<TimerQueue::Clock::time_point> TimerQueue::DeadlineAfter(
    std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto now = Clock::now();
    if (timeout <= milliseconds::zero()) {
        return now;
    }
    // Counted in the time-out's own unit, so that nothing is converted to a finer one first.
    // A thread library without waits on the steady clock (mingw's) turns a deadline into one on
    // the system clock, so the deadline must fit there too; a day's margin covers the moments
    // between this check and such a wait.
    const auto steadyRoom = duration_cast<milliseconds>(Clock::time_point::max() - now);
    const auto systemRoom =
        duration_cast<milliseconds>(system_clock::time_point::max() - system_clock::now());
    if (timeout >= std::min(steadyRoom, systemRoom) - hours(24)) {
        return std::nullopt;
    }
    return now + duration_cast<Clock::duration>(timeout);
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point deadline, std::function<void()> callback) {
    bool earliest = false;
    Id id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        auto it = byDeadline_.emplace(deadline, Entry{id, std::move(callback)});
        byId_.emplace(id, it);
        earliest = it == byDeadline_.begin();
    }
    if (earliest) {
        wake_.notify_one();
    }
    return id;
}

bool TimerQueue::Cancel(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto found = byId_.find(id);
    if (found == byId_.end()) {
        return false;
    }
    dropped = std::move(found->second->second.callback);
    byDeadline_.erase(found->second);
    byId_.erase(found);
    return true;
}

std::size_t TimerQueue::PendingCount() {
    std::lock_guard lock(mutex_);
    return byDeadline_.size();
}

void TimerQueue::Run() {
    Platform::KeepStopSignalsAwayFromThisThread();
    std::unique_lock lock(mutex_);
    running_ = true;
    wake_.notify_all();
    while (!stopping_) {
        if (byDeadline_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = byDeadline_.begin();
        const auto deadline = first->first;  // a copy: Cancel may erase the entry while we wait
        if (Clock::now() < deadline) {
            wake_.wait_until(lock, deadline);
            continue;
        }
        auto callback = std::move(first->second.callback);
        byId_.erase(first->second.id);
        byDeadline_.erase(first);
        lock.unlock();
        callback();
        callback = nullptr;
        lock.lock();
    }
}

}  // namespace Async
