#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Async {

// A fixed set of worker threads that run posted work in order of posting.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool();  // finishes the queued work, then joins the threads
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool. It is never destroyed, so work still running at exit is not joined.
    static ThreadPool& Shared();

    void Post(std::function<void()> work);

    // co_await pool.Schedule() continues the coroutine on one of the pool's threads.
    auto Schedule() {
        struct Awaiter {
            ThreadPool& pool;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { pool.Post([h] { h.resume(); }); }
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
            void await_suspend(std::coroutine_handle<> h) { pool.Post([h] { h.resume(); }); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    // True on the pool's own threads.
    bool IsPoolThread() const noexcept;

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace Async
