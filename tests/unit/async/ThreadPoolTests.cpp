#include <gtest/gtest.h>

#include <thread>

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
