#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace Platform {

class WaitLoop;

// A deadline watched by the process's one waiting thread, the thread that also waits for the
// file watches' notices and, on Linux, for the console's signals: timers built on it need no
// thread of their own.
class Alarm {
public:
    using Clock = std::chrono::steady_clock;

    // `onDue` runs on the waiting thread when a deadline that was set has come. It must be short
    // and must not throw (what it throws is dropped).
    explicit Alarm(std::function<void()> onDue);
    // Waits for a call that runs (unless it is made by that call); no call follows.
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // Calls `onDue` once at the deadline (at once when it has passed), instead of at the one set
    // before; no value: at none. From any thread, the waiting one included. Setting a deadline
    // later than the waiting thread's next one does not wake it.
    void Set(std::optional<Clock::time_point> deadline);

private:
    WaitLoop& loop_;
    std::uint64_t id_;
};

}  // namespace Platform
