#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "async/Delay.h"
#include "async/ThreadPool.h"
#include "async/TimerQueue.h"

using namespace std::chrono_literals;
using Async::Task;
using Clock = std::chrono::steady_clock;

TEST(Delay, CompletesAfterItsDuration) {
    auto started = Clock::now();
    auto delay = Async::Delay(30ms, {});
    EXPECT_FALSE(delay.IsCompleted());
    ASSERT_TRUE(delay.Wait(5s));
    EXPECT_GE(Clock::now() - started, 30ms);
    EXPECT_FALSE(delay.IsFaulted());
}

TEST(Delay, AlreadyStoppedTokenFailsAtOnceAsATaskCancellation) {
    std::stop_source stop;
    stop.request_stop();
    auto delay = Async::Delay(60s, stop.get_token());
    ASSERT_TRUE(delay.IsCompleted());
    EXPECT_TRUE(delay.IsCanceled());
    try {
        delay.Get();
        FAIL();
    } catch (const Async::TaskCanceledError& e) {
        EXPECT_STREQ(e.what(), "A task was canceled.");
    }
}

TEST(Delay, StopDuringTheWaitEndsItAtOnceAndRemovesItsTimer) {
    std::stop_source stop;
    auto& pool = Async::ThreadPool::Shared();
    auto pendingBefore = pool.PendingTimedCount();
    auto delay = Async::Delay(60s, stop.get_token());
    EXPECT_EQ(pool.PendingTimedCount(), pendingBefore + 1);
    stop.request_stop();
    ASSERT_TRUE(delay.Wait(5s));
    EXPECT_TRUE(delay.IsCanceled());
    EXPECT_EQ(pool.PendingTimedCount(), pendingBefore);
}

// The longest durations would overflow the clock: such a delay has no timer, only its stop.
TEST(Delay, ADurationBeyondTheClocksRangeEndsOnlyByItsStop) {
    std::stop_source stop;
    Async::ThreadPool& pool = Async::ThreadPool::Shared();
    auto pendingBefore = pool.PendingTimedCount();
    auto delay = Async::Delay(std::chrono::milliseconds::max(), stop.get_token());
    EXPECT_FALSE(delay.Wait(50ms));
    EXPECT_EQ(pool.PendingTimedCount(), pendingBefore);
    stop.request_stop();
    ASSERT_TRUE(delay.Wait(5s));
    EXPECT_TRUE(delay.IsCanceled());
}

namespace {
Task<int> WaitOrReportCancellation(std::stop_token token) {
    try {
        co_await Async::Delay(60s, token);
    } catch (const Async::TaskCanceledError&) {
        co_return 1;
    }
    co_return 0;
}
}  // namespace

TEST(Delay, ResumesAwaitingCoroutineWithTheCancellation) {
    std::stop_source stop;
    auto loop = WaitOrReportCancellation(stop.get_token());
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    EXPECT_EQ(loop.Get(), 1);
}

namespace {

// How one delay of the stress test ended, as seen by the coroutine that awaited it.
struct DelayEnd {
    std::atomic<int> resumptions{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> endedEarly{false};        // completed before its duration had passed
    std::atomic<bool> cancelledUnasked{false};  // cancelled before its stop was requested
};

Task<void> AwaitDelay(std::chrono::milliseconds duration, std::stop_token token,
                      const std::atomic<bool>& stopRequested, DelayEnd& end) {
    auto started = Clock::now();
    try {
        co_await Async::Delay(duration, token);
        end.endedEarly = Clock::now() - started < duration;
    } catch (const Async::TaskCanceledError&) {
        end.cancelled = true;
        end.cancelledUnasked = !stopRequested.load();
    }
    end.resumptions.fetch_add(1);
}

}  // namespace

// Many delays, each stopped at a random moment around its deadline from several threads: every
// one ends exactly once, either after its duration or cancelled by its stop, and no timer is left
// behind.
TEST(Delay, StressOfDelaysCancelledAtRandomMoments) {
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<DelayEnd> ends(Threads * PerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::uniform_int_distribution<int> durationMilliseconds(0, 1);
            std::uniform_int_distribution<int> stopAfterMicroseconds(0, 400);
            for (int i = 0; i < PerThread; ++i) {
                std::stop_source stop;
                std::atomic<bool> stopRequested{false};
                auto duration = std::chrono::milliseconds(durationMilliseconds(random));
                auto awaited = AwaitDelay(duration, stop.get_token(), stopRequested,
                                          ends[static_cast<std::size_t>(t * PerThread + i)]);
                std::this_thread::sleep_for(
                    std::chrono::microseconds(stopAfterMicroseconds(random)));
                stopRequested = true;
                stop.request_stop();
                ASSERT_TRUE(awaited.Wait(5s));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int cancelled = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto& end = ends[i];
        EXPECT_EQ(end.resumptions, 1) << i;
        EXPECT_FALSE(end.endedEarly) << i;
        EXPECT_FALSE(end.cancelledUnasked) << i;
        cancelled += end.cancelled ? 1 : 0;
    }
    // Both ends were reached many times over, so both paths were raced.
    EXPECT_GT(cancelled, 0);
    EXPECT_LT(cancelled, Threads * PerThread);
    // Timers of cancelled delays are removed, and fired ones are gone.
    auto& pool = Async::ThreadPool::Shared();
    for (int i = 0; i < 100 && pool.PendingTimedCount() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool.PendingTimedCount(), 0u);
}

// Each timer scheduled sooner than those pending is met first, on the thread that the file
// watches and signals share; a cancelled one never runs, and a fired one cannot be cancelled.
TEST(TimerQueue, RunsTimersInTheOrderOfTheirDeadlinesWhateverTheOrderOfScheduling) {
    auto& queue = Async::TimerQueue::Shared();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> fired;
    auto record = [&](int which) {
        return [&, which] {
            std::lock_guard lock(mutex);
            fired.push_back(which);
            changed.notify_all();
        };
    };
    auto now = Clock::now();
    auto last = queue.Schedule(now + 90ms, record(3));
    queue.Schedule(now + 30ms, record(1));
    auto cancelled = queue.Schedule(now + 45ms, record(0));
    queue.Schedule(now + 60ms, record(2));
    EXPECT_TRUE(queue.Cancel(cancelled));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return fired.size() >= 3; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue.Cancel(last));
}

TEST(TimerQueue, ADeadlineBeyondTheClocksRangeIsNone) {
    using std::chrono::seconds;
    struct Case {
        seconds timeout;
        bool hasDeadline;
    };
    const Case cases[] = {
        {seconds(-5), true},
        {seconds(0), true},
        {seconds(2), true},
        {seconds(30), true},
        {seconds(2'147'483'647), true},  // 68 years: far, but within every clock's range
        {seconds(9'999'999'999), false},
        {seconds(999'999'999'999), false},
    };
    for (const auto& c : cases) {
        auto before = Async::TimerQueue::Clock::now();
        auto deadline = Async::TimerQueue::DeadlineAfter(c.timeout);
        auto after = Async::TimerQueue::Clock::now();
        ASSERT_EQ(deadline.has_value(), c.hasDeadline) << c.timeout.count();
        if (deadline) {
            // Never in the past: at least now, and the time-out from now.
            auto timeout = std::max(c.timeout, seconds(0));
            EXPECT_GE(*deadline, before + timeout) << c.timeout.count();
            EXPECT_LE(*deadline, after + timeout) << c.timeout.count();
        }
    }
}
