#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async/TimedWork.h"
#include "platform/Sleeper.h"

namespace Async {

// A fixed set of worker threads that run posted work in order of posting, and timed work at its
// deadline. Work goes to the thread that went idle last, whose caches are the warmest; the others
// sleep on while one thread keeps up.
class ThreadPool {
public:
    using Clock = TimedWork::Clock;
    using TimerId = TimedWork::Id;

    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool();  // finishes the queued work (not the timed work still to come), joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool. It is never destroyed, so work still running at exit is not joined.
    static ThreadPool& Shared();

    void Post(std::function<void()> work);

    // Runs `work` on one of the pool's threads once the deadline has come, never earlier, unless
    // Cancel removes it first. An idle thread of the pool waits for the nearest deadline itself,
    // so that work which belongs on the pool anyway wakes no other thread first; work that it
    // posts while it runs is taken by the same thread next. Where the system can, a nearer
    // deadline is handed to that thread without waking it. The nearest deadline waits for a
    // thread when all of them are busy. From one of the pool's threads, the thread watches the
    // deadline once it is back in its loop: meant for a coroutine that suspends right after.
    TimerId PostAt(Clock::time_point deadline, std::function<void()> work);
    // Removes timed work that has not begun. False when it has begun, ended or was removed.
    bool Cancel(TimerId id);
    // Timed work still to come.
    std::size_t PendingTimedCount();

    // co_await pool.Schedule() continues the coroutine on one of the pool's threads.
    auto Schedule() {
        struct Awaiter {
            ThreadPool& pool;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) {
                pool.Post([h] { h.resume(); });
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    // Like Schedule(), but a coroutine that already runs on one of the pool's threads goes on
    // there at once, without a hand-off to another one.
    auto EnsureOnPool() {
        struct Awaiter {
            ThreadPool& pool;
            bool await_ready() const noexcept { return pool.IsPoolThread(); }
            void await_suspend(std::coroutine_handle<> h) {
                pool.Post([h] { h.resume(); });
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    // True on the pool's own threads.
    bool IsPoolThread() const noexcept;

    // While one lives on a thread that is not the pool's, the work that this thread posts to the
    // pool goes into `kept` instead, and wakes no pool thread: for a thread of its own that ends
    // an operation and can then go on with the operation's waiter itself (running `kept`), where
    // that is safe. One at a time per thread.
    class KeepPostsHere {
    public:
        KeepPostsHere(ThreadPool& pool, std::vector<std::function<void()>>& kept) noexcept;
        ~KeepPostsHere();
        KeepPostsHere(const KeepPostsHere&) = delete;
        KeepPostsHere& operator=(const KeepPostsHere&) = delete;
    };

private:
    using Sleeper = Platform::Sleeper;  // one per thread: how it is woken alone

    void Run(Sleeper& self);
    // Under mutex_: the thread that should take new work, taken off the idle ones, or null.
    Sleeper* TakeSleeperLocked();
    // Under mutex_: makes the nearest deadline, newly set, reach a thread that waits for it.
    // Null, or the thread to wake for it.
    Sleeper* WatchNearestLocked();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    TimedWork timers_;
    std::vector<Sleeper*> idle_;  // waiting for work, the last to go idle at the back
    Sleeper* watcher_ = nullptr;  // waiting for work or the nearest deadline
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::condition_variable started_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;  // before the threads, which use them
    std::vector<std::thread> threads_;
};

}  // namespace Async
