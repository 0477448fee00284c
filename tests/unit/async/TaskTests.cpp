#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/Cancellation.h"
#include "async/Task.h"
#include "async/ThreadPool.h"

using namespace std::chrono_literals;
using Async::Task;

namespace {

// An awaitable gate that a test opens from any thread; the waiting coroutine resumes there.
class Gate {
public:
    auto operator co_await() noexcept {
        struct Awaiter {
            Gate& gate;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> h) {
                gate.waiting_ = h;
                return !gate.armed_.exchange(true);  // opened meanwhile: carry on at once
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    void Open() {
        if (armed_.exchange(true)) {
            waiting_.resume();
        }
    }

private:
    std::atomic<bool> armed_{false};
    std::coroutine_handle<> waiting_;
};

Task<int> ReturnsAtOnce(int value) { co_return value; }

Task<int> WaitsFor(Gate& gate, int value, std::thread::id* resumedOn = nullptr) {
    co_await gate;
    if (resumedOn != nullptr) {
        *resumedOn = std::this_thread::get_id();
    }
    co_return value;
}

Task<int> AwaitAndCount(Task<int> task, std::atomic<int>& resumed) {
    int value = co_await task;
    resumed.fetch_add(1);
    co_return value;
}

Task<void> Throws() {
    throw std::runtime_error("boom");
    co_return;
}

Task<void> Cancelled() {
    throw Async::TaskCanceledError();
    co_return;
}

}  // namespace

TEST(Task, RunsEagerlyAndCompletesBeforeReturnWhenNothingWaits) {
    bool ran = false;
    auto task = [&]() -> Task<int> {
        ran = true;
        co_return 7;
    }();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(task.IsCompleted());
    EXPECT_EQ(task.Get(), 7);
}

TEST(Task, CarriesErrorsAndTellsCancellationApart) {
    auto failed = Throws();
    auto cancelled = Cancelled();
    ASSERT_TRUE(failed.IsCompleted());
    EXPECT_TRUE(failed.IsFaulted());
    EXPECT_FALSE(failed.IsCanceled());
    EXPECT_THROW(failed.Get(), std::runtime_error);
    EXPECT_TRUE(cancelled.IsCanceled());
    EXPECT_THROW(cancelled.Get(), Async::OperationCanceledError);
    EXPECT_TRUE(Async::IsCancellation(cancelled.Error()));
    EXPECT_FALSE(Async::IsCancellation(failed.Error()));
}

TEST(Task, TellsAnEndWithinTheCallFromAnEndAfterAWait) {
    EXPECT_TRUE(ReturnsAtOnce(1).CompletedSynchronously());
    EXPECT_TRUE(Throws().CompletedSynchronously());
    auto nested = []() -> Task<int> { co_return co_await ReturnsAtOnce(2); }();
    EXPECT_TRUE(nested.CompletedSynchronously());

    Gate gate;
    auto waiting = WaitsFor(gate, 2);
    EXPECT_FALSE(waiting.CompletedSynchronously());
    std::thread([&] { gate.Open(); }).join();
    ASSERT_TRUE(waiting.IsCompleted());
    EXPECT_FALSE(waiting.CompletedSynchronously());  // the opener's thread ended it

    // A task that another thread has already ended: awaiting it goes on here at once, yet the
    // awaiting task did wait, whichever thread runs its last steps.
    auto awaitsIt = [&]() -> Task<int> { co_return co_await waiting; }();
    ASSERT_TRUE(awaitsIt.IsCompleted());
    EXPECT_EQ(awaitsIt.Get(), 2);
    EXPECT_FALSE(awaitsIt.CompletedSynchronously());
}

TEST(Task, AwaiterResumesOnTheCompletingThread) {
    Gate gate;
    std::thread::id resumedOn;
    // The closure must outlive the coroutine, which refers to its captures.
    auto body = [&]() -> Task<int> {
        int inner = co_await WaitsFor(gate, 5);
        resumedOn = std::this_thread::get_id();
        co_return inner + co_await ReturnsAtOnce(1);
    };
    auto outer = body();
    EXPECT_FALSE(outer.IsCompleted());
    EXPECT_FALSE(outer.Wait(10ms));
    std::thread opener([&] { gate.Open(); });
    auto openerId = opener.get_id();
    opener.join();
    EXPECT_TRUE(outer.Wait(1s));
    EXPECT_EQ(outer.Get(), 6);
    EXPECT_EQ(resumedOn, openerId);
}

TEST(Task, DroppedHandleLetsTheCoroutineFinishAndFreeItself) {
    Gate gate;
    std::atomic<bool> finished{false};
    auto body = [&]() -> Task<void> {
        co_await gate;
        finished = true;
    };
    {
        auto task = body();
    }
    gate.Open();  // the frame is destroyed here; ASan reports a leak or a use after free
    EXPECT_TRUE(finished);
}

TEST(Task, CopiesShareOneOutcomeAndManyThreadsMayWait) {
    Gate gate;
    auto task = WaitsFor(gate, 42);
    Task<int> copy = task;
    std::vector<std::thread> waiters;
    std::atomic<int> seen{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] { seen += copy.Get() == 42 ? 1 : 0; });
    }
    gate.Open();
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(task.Get(), 42);
}

// Completion on one thread races with the awaiting coroutine registering itself on another.
TEST(Task, CompletionRacingTheAwaiterResumesItExactlyOnce) {
    constexpr int kRounds = 2000;
    std::atomic<int> resumed{0};
    for (int i = 0; i < kRounds; ++i) {
        Gate gate;
        std::atomic<int> arrived{0};
        auto meet = [&arrived] {  // a spin rendezvous, to line the two threads up closely
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
        };
        Task<int> inner = WaitsFor(gate, i);
        std::thread opener([&] {
            meet();
            gate.Open();
        });
        meet();
        auto outer = AwaitAndCount(inner, resumed);
        opener.join();
        ASSERT_EQ(outer.Get(), i);
    }
    EXPECT_EQ(resumed, kRounds);
}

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

TEST(LinkedStopSource, FiresWithItsParentAndNotTheOtherWay) {
    std::stop_source parent;
    Async::LinkedStopSource child(parent.get_token());
    EXPECT_FALSE(child.StopRequested());
    parent.request_stop();
    EXPECT_TRUE(child.StopRequested());

    std::stop_source parent2;
    Async::LinkedStopSource child2(parent2.get_token());
    child2.RequestStop();
    EXPECT_FALSE(parent2.stop_requested());

    std::stop_source fired;
    fired.request_stop();
    Async::LinkedStopSource late(fired.get_token());
    EXPECT_TRUE(late.StopRequested());
}
