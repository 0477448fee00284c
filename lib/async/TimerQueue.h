#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "async/TimedWork.h"
#include "platform/Alarm.h"

namespace Async {

// Runs callbacks at their deadlines, on the process's waiting thread (Platform::Alarm), which the
// file watches and the console's signals share: callbacks must be short (post real work
// elsewhere). Idle, that thread sleeps until the next deadline.
class TimerQueue {
public:
    using Clock = TimedWork::Clock;
    using Id = TimedWork::Id;

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // The process-wide queue; never destroyed.
    static TimerQueue& Shared();

    // The moment `timeout` from now (now itself for zero or less), or no value when that moment
    // lies beyond what the clocks can count (some two hundred years ahead): such a time-out never
    // runs out. A wait until a deadline given here cannot overflow, also where the thread library
    // measures waits on the system clock.
    static std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout);

    Id Schedule(Clock::time_point deadline, std::function<void()> callback);
    // Removes a pending timer. Returns false when it has fired or is firing.
    bool Cancel(Id id);

    std::size_t PendingCount();

private:
    void RunDue();

    std::mutex mutex_;
    TimedWork timers_;
    // Set to the earliest deadline whenever that changes for an earlier one, under mutex_. Last:
    // it goes first, and no call of it follows.
    Platform::Alarm alarm_;
};

}  // namespace Async
