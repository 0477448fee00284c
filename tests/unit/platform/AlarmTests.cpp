/*
 * Exercises one-shot alarms that call back on a waiting thread when a deadline is met.
 * CountedAlarm counts the calls under a mutex so that a test can wait for them; the other tests
 * pass their own callbacks to see that a call may set the next deadline and that destruction waits
 * for a running call. The waits on conditions carry a bound, so a missed call fails a test rather
 * than hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Alarm.h"

using namespace std::chrono_literals;
using Clock = Platform::Alarm::Clock;

namespace {

// Counts the calls of its alarm; a test waits for the next one, bounded.
class CountedAlarm {
public:
    CountedAlarm() : alarm([this] { Called(); }) {}

    bool WaitForCalls(int count, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex);
        // The predicate also sees calls made before the wait began, so an early one is not missed.
        return changed.wait_for(lock, bound, [&] { return calls >= count; });
    }
    int Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    Platform::Alarm alarm;  // last: it goes first

private:
    void Called() {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
    }
};

}  // namespace

TEST(Alarm, MeetsADeadlineEarlierThanTheOneTheThreadWaitsFor) {
    CountedAlarm alarm;
    alarm.alarm.Set(Clock::now() + 1h);
    std::this_thread::sleep_for(5ms);  // the waiting thread now waits for the hour
    auto earlier = Clock::now() + 20ms;
    alarm.alarm.Set(earlier);  // replaces it, from another thread than the waiting one
    ASSERT_TRUE(alarm.WaitForCalls(1));
    EXPECT_GE(Clock::now(), earlier);
}

TEST(Alarm, APassedDeadlineIsMetAtOnceAndAReplacedOneNever) {
    CountedAlarm passed;
    passed.alarm.Set(Clock::now() - 1s);
    ASSERT_TRUE(passed.WaitForCalls(1));

    CountedAlarm replaced;
    replaced.alarm.Set(Clock::now() + 10ms);
    // An empty deadline takes the place of the one 10 ms away. Waiting for the alarm at 60 ms then
    // carries the test past that moment, so a call that was still due would have been counted.
    replaced.alarm.Set(std::nullopt);
    CountedAlarm later;
    later.alarm.Set(Clock::now() + 60ms);
    ASSERT_TRUE(later.WaitForCalls(1));
    EXPECT_EQ(replaced.Calls(), 0);
    EXPECT_EQ(passed.Calls(), 1);  // one-shot
}

TEST(Alarm, ACallMaySetTheNextDeadline) {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable thrice;
    std::optional<Platform::Alarm> alarm;
    alarm.emplace([&] {
        // fetch_add gives the count before this call, hence the + 1: calls one and two set a new
        // deadline, the third wakes the test.
        if (calls.fetch_add(1) + 1 < 3) {
            alarm->Set(Clock::now() + 1ms);
            return;
        }
        std::lock_guard lock(mutex);
        thrice.notify_all();
    });
    alarm->Set(Clock::now());
    std::unique_lock lock(mutex);
    EXPECT_TRUE(thrice.wait_for(lock, 10s, [&] { return calls.load() >= 3; }));
}

TEST(Alarm, GoingWaitsForACallThatRunsAndNoneFollows) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<bool> callEnded{false};
    std::atomic<int> calls{0};
    auto alarm = std::make_unique<Platform::Alarm>([&] {
        ++calls;
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test see entered and later set release while
        // the call is still running.
        changed.wait_for(lock, 10s, [&] { return release; });
        callEnded = true;
    });
    alarm->Set(Clock::now());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    alarm->Set(Clock::now());  // due again, but it goes first
    std::atomic<bool> gone{false};
    // Destruction blocks until the callback returns, so it runs on a thread of its own while this
    // one releases the callback.
    std::thread destroyer([&] {
        alarm.reset();
        gone = true;
        EXPECT_TRUE(callEnded.load());
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gone.load());  // the call still runs
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    destroyer.join();
    EXPECT_TRUE(gone.load());
    // The waiting thread goes on for the others, and the gone alarm is not called again.
    CountedAlarm other;
    other.alarm.Set(Clock::now());
    ASSERT_TRUE(other.WaitForCalls(1));
    EXPECT_EQ(calls.load(), 1);
}
