#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/Cancellation.h"
#include "async/OneShotCompletion.h"
#include "async/Task.h"
#include "async/ThreadPool.h"

using namespace std::chrono_literals;
using Async::Task;

namespace {

// A wait that a test ends from any thread; the waiting coroutine goes on on the gate's pool.
class Gate {
public:
    explicit Gate(Async::ThreadPool& pool = Async::ThreadPool::Shared())
        : opened_(std::make_shared<Async::OneShotCompletion<>>(pool)) {}
    void Open() { opened_->SetValue(); }
    const std::shared_ptr<Async::OneShotCompletion<>>& Opened() const { return opened_; }

private:
    std::shared_ptr<Async::OneShotCompletion<>> opened_;
};

Task<int> ReturnsAtOnce(int value) {
    co_return value;
}

Task<int> WaitsFor(Gate& gate, int value, std::thread::id* resumedOn = nullptr) {
    Async::OneShotCompletion<>::Awaiter opened(gate.Opened());
    co_await opened;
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
    ASSERT_TRUE(waiting.Wait(10s));
    EXPECT_FALSE(waiting.CompletedSynchronously());  // a pool thread ended it

    // A task that another thread has already ended: awaiting it goes on here at once, yet the
    // awaiting task did wait, whichever thread runs its last steps.
    auto awaitsIt = [&]() -> Task<int> { co_return co_await waiting; }();
    ASSERT_TRUE(awaitsIt.IsCompleted());
    EXPECT_EQ(awaitsIt.Get(), 2);
    EXPECT_FALSE(awaitsIt.CompletedSynchronously());
}

TEST(Task, AwaiterResumesOnTheCompletingThread) {
    Gate gate;
    std::thread::id innerResumedOn;
    std::thread::id resumedOn;
    // The closure must outlive the coroutine, which refers to its captures.
    auto body = [&]() -> Task<int> {
        int inner = co_await WaitsFor(gate, 5, &innerResumedOn);
        resumedOn = std::this_thread::get_id();
        co_return inner + co_await ReturnsAtOnce(1);
    };
    auto outer = body();
    EXPECT_FALSE(outer.IsCompleted());
    EXPECT_FALSE(outer.Wait(10ms));
    gate.Open();
    EXPECT_TRUE(outer.Wait(10s));
    EXPECT_EQ(outer.Get(), 6);
    EXPECT_NE(resumedOn, std::this_thread::get_id());
    EXPECT_EQ(resumedOn, innerResumedOn);
}

TEST(Task, DroppedHandleLetsTheCoroutineFinishAndFreeItself) {
    std::thread::id finishedOn;
    {
        Async::ThreadPool pool(1);
        Gate gate(pool);
        { auto task = WaitsFor(gate, 1, &finishedOn); }
        gate.Open();
    }  // the pool's thread has finished the coroutine and destroyed its frame; ASan reports a
       // leak or a use after free
    EXPECT_NE(finishedOn, std::thread::id());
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
    constexpr int Rounds = 2000;
    Async::ThreadPool pool(1);
    std::atomic<int> resumed{0};
    for (int i = 0; i < Rounds; ++i) {
        Gate gate(pool);
        std::atomic<int> arrived{0};
        auto meet = [&arrived] {  // a spin rendezvous, to line the two threads up closely
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
        };
        Task<int> inner = WaitsFor(gate, i);
        // The pool's one thread meets this one, then at once resumes the inner task, which
        // completes there while this thread makes the awaiting one.
        pool.Post(meet);
        gate.Open();
        meet();
        auto outer = AwaitAndCount(inner, resumed);
        ASSERT_TRUE(outer.Wait(10s));
        ASSERT_EQ(outer.Get(), i);
    }
    EXPECT_EQ(resumed, Rounds);
}
