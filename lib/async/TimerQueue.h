#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace Async {

// One thread that runs callbacks at their deadlines. Callbacks run on the timer thread and must
// be short (post real work elsewhere). Idle, the thread sleeps until the next deadline.
class TimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // The process-wide timer thread; never destroyed.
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
    void Run();

    struct Entry {
        Id id;
        std::function<void()> callback;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Entry> byDeadline_;
    std::unordered_map<Id, std::multimap<Clock::time_point, Entry>::iterator> byId_;
    Id nextId_ = 1;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace Async
