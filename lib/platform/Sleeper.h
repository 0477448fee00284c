#pragma once

#include <chrono>
#include <optional>

namespace Platform {

// One thread's sleep, which other threads end at once (Wake) or bring forward without waking the
// thread now (Shorten, where the system can: on Linux the moment is kept by a timer descriptor,
// so setting an earlier one costs no wake-up). The sleeper's thread and the others agree on what
// the sleep is for under a lock of their own: Arm, Wake and Shorten are called under it, or Wake
// also just after it, and Wait outside it.
class Sleeper {
public:
    using Clock = std::chrono::steady_clock;

    Sleeper();
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // By the sleeper's thread, before it lets go of the lock to Wait: sleep until `until` (none:
    // until woken). Forgets an earlier Wake.
    void Arm(std::optional<Clock::time_point> until);
    // Ends the sleep under way, or the next one, at once.
    void Wake();
    // Makes the sleep end at `until`, an earlier moment than the one armed, without waking the
    // thread now. False when the system cannot: the caller wakes the thread instead.
    bool Shorten(Clock::time_point until);
    // By the sleeper's thread: returns once woken or once the moment has come; sometimes sooner,
    // so the thread looks again at what it waits for.
    void Wait();

private:
    struct State;
    State* state_;
};

}  // namespace Platform
