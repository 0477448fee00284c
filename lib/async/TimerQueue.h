#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
