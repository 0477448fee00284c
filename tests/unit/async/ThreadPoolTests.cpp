#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "async/Task.h"
#include "async/ThreadPool.h"

using Async::Task;

TEST(ThreadPool, ScheduleMovesTheCoroutineOntoAPoolThread) {
    Async::ThreadPool pool(2);
    auto caller = std::this_thread::get_id();
    auto body = [&]() -> Task<std::thread::id> {
        co_await pool.Schedule();
        co_return std::this_thread::get_id();
    };
    auto task = body();
    EXPECT_NE(task.Get(), caller);
}

// From another thread it moves the coroutine like Schedule(); on one of the pool's threads it
// goes on there at once.
TEST(ThreadPool, EnsureOnPoolMovesTheCoroutineOnlyWhenItIsNotOnThePoolAlready) {
    Async::ThreadPool pool(2);
    auto caller = std::this_thread::get_id();
    auto body = [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        co_await pool.EnsureOnPool();
        auto first = std::this_thread::get_id();
        co_await pool.EnsureOnPool();
        co_return std::pair(first, std::this_thread::get_id());
    };
    auto task = body();
    auto [first, second] = task.Get();
    EXPECT_NE(first, caller);
    EXPECT_EQ(second, first);
}

namespace {

// What the pool's threads ran, in order, with the thread and the moment of each.
class Runs {
public:
    std::function<void()> Record(int which) {
        return [this, which] {
            std::lock_guard lock(mutex_);
            order_.push_back(which);
            threads_.push_back(std::this_thread::get_id());
            moments_.push_back(Async::ThreadPool::Clock::now());
            changed_.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return order_.size() >= count; });
    }
    std::vector<int> Order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::thread::id Thread(std::size_t i) {
        std::lock_guard lock(mutex_);
        return threads_.at(i);
    }
    Async::ThreadPool::Clock::time_point Moment(std::size_t i) {
        std::lock_guard lock(mutex_);
        return moments_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> order_;
    std::vector<std::thread::id> threads_;
    std::vector<Async::ThreadPool::Clock::time_point> moments_;
};

}  // namespace

// Timed work runs in the order of its deadlines, whatever the order of posting, and never before
// its deadline; removed work never runs, and work that has run can no longer be removed.
TEST(ThreadPool, TimedWorkRunsAtItsDeadlinesAndRemovedWorkNever) {
    using namespace std::chrono_literals;
    Async::ThreadPool pool(2);
    Runs runs;
    auto now = Async::ThreadPool::Clock::now();
    auto last = pool.PostAt(now + 90ms, runs.Record(3));
    pool.PostAt(now + 30ms, runs.Record(1));
    auto removed = pool.PostAt(now + 45ms, runs.Record(0));
    pool.PostAt(now + 60ms, runs.Record(2));
    EXPECT_EQ(pool.PendingTimedCount(), 4u);
    EXPECT_TRUE(pool.Cancel(removed));
    ASSERT_TRUE(runs.WaitFor(3));
    EXPECT_EQ(runs.Order(), (std::vector<int>{1, 2, 3}));
    EXPECT_GE(runs.Moment(0), now + 30ms);
    EXPECT_GE(runs.Moment(1), now + 60ms);
    EXPECT_GE(runs.Moment(2), now + 90ms);
    EXPECT_FALSE(pool.Cancel(last));
    EXPECT_EQ(pool.PendingTimedCount(), 0u);
}

// The one thread of the pool waits for a far deadline: work posted meanwhile, and a nearer
// deadline set meanwhile (from another thread or from the pool's own), are met before it.
TEST(ThreadPool, AThreadWaitingForAFarDeadlineStillServesNewWorkAndNearerDeadlines) {
    using namespace std::chrono_literals;
    Async::ThreadPool pool(1);
    Runs runs;
    auto far = pool.PostAt(Async::ThreadPool::Clock::now() + 1h, runs.Record(0));
    pool.Post(runs.Record(1));
    ASSERT_TRUE(runs.WaitFor(1));
    pool.PostAt(Async::ThreadPool::Clock::now() + 10ms, runs.Record(2));
    ASSERT_TRUE(runs.WaitFor(2));
    pool.Post([&] { pool.PostAt(Async::ThreadPool::Clock::now() + 10ms, runs.Record(3)); });
    ASSERT_TRUE(runs.WaitFor(3));
    EXPECT_EQ(runs.Order(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(pool.Cancel(far));
}

// Work that timed work posts goes on on the same thread, right after it, rather than waking
// another one.
TEST(ThreadPool, WorkPostedByTimedWorkRunsOnItsThread) {
    Async::ThreadPool pool(2);
    Runs runs;
    pool.PostAt(Async::ThreadPool::Clock::now(), [&] {
        pool.Post(runs.Record(2));
        runs.Record(1)();
    });
    ASSERT_TRUE(runs.WaitFor(2));
    EXPECT_EQ(runs.Order(), (std::vector<int>{1, 2}));
    EXPECT_EQ(runs.Thread(0), runs.Thread(1));
}

// A thread of its own can keep what it posts to go on with it itself; outside that, its posts
// go to the pool again.
TEST(ThreadPool, PostsKeptHereStayOnThisThread) {
    Async::ThreadPool pool(1);
    Runs runs;
    std::vector<std::function<void()>> kept;
    {
        Async::ThreadPool::KeepPostsHere here(pool, kept);
        pool.Post(runs.Record(1));
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(runs.Order().empty());
    kept[0]();
    EXPECT_EQ(runs.Thread(0), std::this_thread::get_id());
    pool.Post(runs.Record(2));
    ASSERT_TRUE(runs.WaitFor(2));
    EXPECT_NE(runs.Thread(1), std::this_thread::get_id());
}
