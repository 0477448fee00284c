#include <gtest/gtest.h>

#include <thread>
#include <utility>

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
