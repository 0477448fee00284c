#include "async/TimerQueue.h"

namespace Async {

TimerQueue::TimerQueue() : alarm_([this] { RunDue(); }) {}

TimerQueue::~TimerQueue() = default;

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
    std::lock_guard lock(mutex_);
    Id id = nextId_++;
    auto it = byDeadline_.emplace(deadline, Entry{id, std::move(callback)});
    byId_.emplace(id, it);
    if (it == byDeadline_.begin()) {
        alarm_.Set(deadline);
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

// On the waiting thread. A timer cancelled meanwhile may have set the alarm for nothing.
void TimerQueue::RunDue() {
    std::unique_lock lock(mutex_);
    while (!byDeadline_.empty()) {
        auto first = byDeadline_.begin();
        if (Clock::now() < first->first) {
            alarm_.Set(first->first);
            return;
        }
        auto callback = std::move(first->second.callback);
        byId_.erase(first->second.id);
        byDeadline_.erase(first);
        lock.unlock();
        try {
            callback();
        } catch (...) {
            // the timers due after it must still run
        }
        callback = nullptr;
        lock.lock();
    }
}

}  // namespace Async
