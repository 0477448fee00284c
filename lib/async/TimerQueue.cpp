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
    bool nearest = false;
    Id id = timers_.Add(deadline, std::move(callback), nearest);
    if (nearest) {
        alarm_.Set(deadline);
    }
    return id;
}

bool TimerQueue::Cancel(Id id) {
    std::optional<std::function<void()>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped = timers_.Remove(id);
    return dropped.has_value();
}

std::size_t TimerQueue::PendingCount() {
    std::lock_guard lock(mutex_);
    return timers_.Size();
}

// On the waiting thread. A timer cancelled meanwhile may have set the alarm for nothing.
void TimerQueue::RunDue() {
    std::unique_lock lock(mutex_);
    while (auto callback = timers_.TakeDue(Clock::now())) {
        lock.unlock();
        try {
            (*callback)();
        } catch (...) {
            // the timers due after it must still run
        }
        callback.reset();
        lock.lock();
    }
    if (auto nearest = timers_.Nearest()) {
        alarm_.Set(*nearest);
    }
}

}  // namespace Async
