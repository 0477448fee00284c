#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/Cancellation.h"
#include "async/OneShotCompletion.h"
#include "async/Task.h"
#include "async/ThreadPool.h"

using namespace std::chrono_literals;
using Async::OneShotCompletion;
using Async::Task;

namespace {

constexpr int Cancelled = -1;

// How the awaiting coroutine of one round went on.
struct Resumption {
    std::atomic<int> count{0};
    std::atomic<bool> onPool{false};
    std::atomic<bool> stopWon{false};
};

// Awaits the completion with a stop that decides it as cancelled; yields the value, or Cancelled.
Task<int> AwaitOutcome(std::shared_ptr<OneShotCompletion<int>> completion, std::stop_token token,
                       std::function<void()> start, const Async::ThreadPool& pool,
                       Resumption& resumption) {
    std::function<void()> onStop = [completion, &resumption] {
        resumption.stopWon =
            completion->SetError(std::make_exception_ptr(Async::TaskCanceledError()));
    };
    OneShotCompletion<int>::Awaiter wait(completion, std::move(token), std::move(onStop),
                                         std::move(start));
    int outcome = Cancelled;
    try {
        outcome = co_await wait;
    } catch (const Async::TaskCanceledError&) {
    }
    resumption.onPool = pool.IsPoolThread();
    resumption.count.fetch_add(1);
    co_return outcome;
}

Task<void> AwaitVoid(std::shared_ptr<OneShotCompletion<>> completion) {
    OneShotCompletion<>::Awaiter wait(std::move(completion));
    co_await wait;
}

// Holds a thread back until all the threads of one round have arrived.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}
    void Meet() {
        arrived_.fetch_add(1);
        while (arrived_.load() < parties_) {
            std::this_thread::yield();
        }
    }

private:
    const int parties_;
    std::atomic<int> arrived_{0};
};

// A random moment, without a call that may give the thread up.
void Pause(unsigned spins) {
    std::atomic<unsigned> sink{0};
    for (unsigned i = 0; i < spins; ++i) {
        sink.fetch_add(1, std::memory_order_relaxed);
    }
}

// Spins until the flag is set, for ten seconds at most; false when it never was.
bool SpinUntil(const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (unsigned i = 1; !flag.load(); ++i) {
        if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Three threads race: one sets a value, one requests the stop (whose reaction sets a
// cancellation), and the awaiter suspends, each after a random pause. In even rounds the pauses
// start together, so a stop may also come before the awaiter has registered for it. In odd ones
// they start once the awaiter has registered (in `start`), so that the two finishers race its
// suspension itself: where registering takes long (tens of microseconds under Wine), pauses that
// start together would nearly always end before it. Every round
// has one winner, the awaiter sees the winner's outcome and is resumed exactly once: on the pool
// when it had to wait, at once on its own thread when the race was over before it suspended.
TEST(OneShotCompletion, StressOfAValueRacingAStopAndTheAwaiter) {
    constexpr int Rounds = 2000;
    Async::ThreadPool pool(2);
    std::mt19937 random(2024);
    std::uniform_int_distribution<unsigned> jitter(0, 2000);
    // Of the rounds that race the suspension: how often each side won, how often the awaiter
    // went on at once.
    int valueWins = 0;
    int stopWins = 0;
    int wentOnAtOnce = 0;
    // Extra spins that keep each race even wherever one side is slower than the other (under a
    // sanitizer, say, or Wine): a positive lead holds the value back, a negative one the stop;
    // the awaiter's extra pause moves the same way. Each leans against the last outcome.
    constexpr int Step = 256;
    int finisherLead = 0;
    unsigned awaiterExtra = 0;
    for (int i = 0; i < Rounds; ++i) {
        bool raceTheSuspension = i % 2 == 1;
        auto completion = std::make_shared<OneShotCompletion<int>>(pool);
        std::stop_source stop;
        Rendezvous rendezvous(3);
        std::atomic<bool> registered{false};
        Resumption resumption;
        std::atomic<bool> valueWon{false};
        std::atomic<bool> sawRegistration{true};
        unsigned finisherSpins = jitter(random) + static_cast<unsigned>(std::max(finisherLead, 0));
        unsigned stopperSpins = jitter(random) + static_cast<unsigned>(std::max(-finisherLead, 0));
        unsigned awaiterSpins = jitter(random) + (raceTheSuspension ? awaiterExtra : 0);
        // Each finisher's way to its random moment.
        auto lineUp = [&](unsigned spins) {
            rendezvous.Meet();
            if (raceTheSuspension && !SpinUntil(registered)) {
                sawRegistration = false;
            }
            Pause(spins);
        };
        std::thread finisher([&] {
            lineUp(finisherSpins);
            valueWon = completion->SetValue(i);
        });
        std::thread stopper([&] {
            lineUp(stopperSpins);
            stop.request_stop();
        });
        rendezvous.Meet();
        std::function<void()> start;
        if (raceTheSuspension) {
            start = [&] {
                registered = true;
                Pause(awaiterSpins);
            };
        } else {
            Pause(awaiterSpins);
        }
        auto awaited =
            AwaitOutcome(completion, stop.get_token(), std::move(start), pool, resumption);
        bool suspended = !awaited.IsCompleted();
        finisher.join();
        stopper.join();
        ASSERT_TRUE(sawRegistration) << i;
        ASSERT_TRUE(awaited.Wait(10s)) << i;
        int outcome = awaited.Get();

        ASSERT_NE(valueWon.load(), resumption.stopWon.load()) << i;  // exactly one winner
        EXPECT_EQ(outcome, valueWon ? i : Cancelled) << i;
        EXPECT_FALSE(completion->SetValue(0)) << i;  // decided for good
        EXPECT_EQ(resumption.count, 1) << i;
        if (suspended) {
            EXPECT_TRUE(resumption.onPool) << i;
        }
        finisherLead += valueWon ? Step : -Step;
        if (raceTheSuspension) {
            awaiterExtra = suspended ? awaiterExtra + Step
                                     : awaiterExtra - std::min<unsigned>(awaiterExtra, Step);
            valueWins += valueWon ? 1 : 0;
            stopWins += resumption.stopWon ? 1 : 0;
            wentOnAtOnce += suspended ? 0 : 1;
        }
    }
    // Both sides won many times over, and the awaiter both waited and went on at once.
    EXPECT_GT(valueWins, 0);
    EXPECT_GT(stopWins, 0);
    EXPECT_GT(wentOnAtOnce, 0);
    EXPECT_LT(wentOnAtOnce, Rounds / 2);
}

// `start` runs once the stop is in place and not at all when the outcome is decided by then; what
// it throws is the outcome.
TEST(OneShotCompletion, StartRunsOnceAStopCanReachItAndWhatItThrowsIsTheOutcome) {
    {
        auto completion = std::make_shared<OneShotCompletion<int>>();
        std::stop_source stop;
        stop.request_stop();
        bool started = false;
        auto body = [&]() -> Task<int> {
            std::function<void()> onStop = [completion] { completion->SetValue(Cancelled); };
            std::function<void()> start = [&started] { started = true; };
            OneShotCompletion<int>::Awaiter wait(completion, stop.get_token(), std::move(onStop),
                                                 std::move(start));
            co_return co_await wait;
        };
        auto task = body();
        ASSERT_TRUE(task.IsCompleted());
        EXPECT_EQ(task.Get(), Cancelled);
        EXPECT_FALSE(started);
    }
    {
        auto completion = std::make_shared<OneShotCompletion<int>>();
        auto body = [&]() -> Task<int> {
            std::function<void()> start = [] { throw std::runtime_error("refused"); };
            OneShotCompletion<int>::Awaiter wait(completion, {}, {}, std::move(start));
            co_return co_await wait;
        };
        auto task = body();
        ASSERT_TRUE(task.IsCompleted());
        EXPECT_TRUE(task.CompletedSynchronously());
        EXPECT_THROW(task.Get(), std::runtime_error);
        EXPECT_FALSE(completion->SetValue(1));
    }
}

// An awaiter has waited for another thread unless its own thread decided the outcome: whether
// another thread did so before the await, while it suspended, or after, and even when the pool
// resumes it on the thread that it started on.
TEST(OneShotCompletion, AwaitingCountsAsAWaitUnlessTheAwaitingThreadDecided) {
    auto here = std::make_shared<OneShotCompletion<>>();
    here->SetValue();
    auto decidedHere = AwaitVoid(here);
    ASSERT_TRUE(decidedHere.IsCompleted());
    EXPECT_TRUE(decidedHere.CompletedSynchronously());

    auto before = std::make_shared<OneShotCompletion<>>();
    std::thread([&] { before->SetValue(); }).join();
    auto decidedBefore = AwaitVoid(before);
    ASSERT_TRUE(decidedBefore.IsCompleted());  // it went on at once, on this thread
    EXPECT_FALSE(decidedBefore.CompletedSynchronously());

    // One pool thread: the task starts on it and is resumed on it.
    Async::ThreadPool pool(1);
    auto later = std::make_shared<OneShotCompletion<>>(pool);
    std::optional<Task<void>> resumedWhereItStarted;
    std::atomic<bool> made{false};
    pool.Post([&] {
        resumedWhereItStarted = AwaitVoid(later);
        made = true;
    });
    for (int i = 0; i < 1000 && !made; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(made);
    later->SetValue();
    ASSERT_TRUE(resumedWhereItStarted->Wait(10s));
    EXPECT_FALSE(resumedWhereItStarted->CompletedSynchronously());
}
