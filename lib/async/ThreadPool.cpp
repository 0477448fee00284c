#include "async/ThreadPool.h"

#include <exception>

#include "platform/ThreadSignals.h"

namespace Async {

namespace {
thread_local const ThreadPool* currentPool = nullptr;  // the pool whose thread this is
}  // namespace

ThreadPool::ThreadPool(std::size_t threadCount) {
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this] { Run(); });
    }
    // Return only once every thread runs: a process that exits while a thread is still being
    // created can deadlock in the Windows loader.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return running_ == threadCount; });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

ThreadPool& ThreadPool::Shared() {
    // Two: the service's flow runs on one, and a service stop may hold the other while it waits
    // for the host (the flow must still go on meanwhile). Blocking file work is brief and rare.
    static ThreadPool* const pool = new ThreadPool(2);
    return *pool;
}

void ThreadPool::Post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool ThreadPool::IsPoolThread() const noexcept {
    return currentPool == this;
}

void ThreadPool::Run() {
    Platform::KeepStopSignalsAwayFromThisThread();
    currentPool = this;
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    wake_.notify_all();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Work items own their error handling; an escaping exception must not kill the pool.
        try {
            work();
        } catch (...) {
        }
    }
}

}  // namespace Async
