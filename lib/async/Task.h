#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/Cancellation.h"

namespace Async {

template <typename T = void>
class Task;

namespace Detail {

// State shared by a running coroutine and the Task handles that refer to it. The frame is
// destroyed when the coroutine has finished and the last handle is gone, whichever is later.
class PromiseBase {
public:
    std::suspend_never initial_suspend() const noexcept { return {}; }  // eager

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            PromiseBase& promise = self.promise();
            std::coroutine_handle<> next = promise.Complete();
            promise.Release(self);
            return next;  // symmetric transfer to the awaiting coroutine, if any
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }

    void unhandled_exception() noexcept { error_ = std::current_exception(); }

    bool IsCompleted() const noexcept { return completed_.load(std::memory_order_acquire); }
    // See Task::CompletedSynchronously.
    bool CompletedSynchronously() const noexcept {
        return IsCompleted() && completedOn_ == startedOn_ &&
               !waitedElsewhere_.load(std::memory_order_acquire);
    }
    // This coroutine went on after a task that another thread had ended: it did wait.
    void NoteWaitedElsewhere() noexcept { waitedElsewhere_.store(true, std::memory_order_release); }
    const std::exception_ptr& Error() const noexcept { return error_; }

    // Registers the one awaiting coroutine. False when the task has completed meanwhile.
    bool SetContinuation(std::coroutine_handle<> awaiting) noexcept {
        void* expected = nullptr;
        [[maybe_unused]] bool first = !awaiter_registered_.exchange(true);
        assert(first && "a Task may be awaited by one coroutine only");
        return continuation_.compare_exchange_strong(
            expected, awaiting.address(), std::memory_order_acq_rel, std::memory_order_acquire);
    }

    // Runs the callback once the task has completed: at once when it already has, otherwise on the
    // completing thread. Callbacks must not throw.
    void OnCompleted(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex_);
            if (!IsCompleted()) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    bool WaitFor(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        return doneChanged_.wait_for(lock, timeout, [this] { return IsCompleted(); });
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [this] { return IsCompleted(); });
    }

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    template <typename Promise>
    static void Release(std::coroutine_handle<Promise> handle) noexcept {
        if (handle.promise().refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            handle.destroy();
        }
    }

private:
    // Marks the task complete, wakes blocking waiters and hands back the coroutine to resume.
    std::coroutine_handle<> Complete() noexcept {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            completedOn_ = std::this_thread::get_id();
            completed_.store(true, std::memory_order_release);
            callbacks.swap(callbacks_);
        }
        doneChanged_.notify_all();
        for (auto& callback : callbacks) {
            try {
                callback();
            } catch (...) {
            }
        }
        void* previous = continuation_.exchange(DoneMarker(), std::memory_order_acq_rel);
        if (previous != nullptr) {
            return std::coroutine_handle<>::from_address(previous);
        }
        return std::noop_coroutine();
    }
    static void* DoneMarker() noexcept {
        static char marker;
        return &marker;
    }

    std::atomic<void*> continuation_{nullptr};
    std::atomic<bool> awaiter_registered_{false};
    std::atomic<bool> completed_{false};
    std::thread::id startedOn_ = std::this_thread::get_id();  // eager: its caller's thread
    std::thread::id completedOn_;                             // written before completed_ is set
    std::atomic<bool> waitedElsewhere_{false};
    std::atomic<int> refs_{1};  // the coroutine itself; each Task handle adds one
    std::exception_ptr error_;
    std::vector<std::function<void()>> callbacks_;
    std::mutex mutex_;
    std::condition_variable doneChanged_;
};

template <typename T>
class Promise : public PromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
        value_.emplace(std::forward<U>(value));
    }
    std::optional<T>& Value() noexcept { return value_; }

private:
    std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
};

}  // namespace Detail

// An eager coroutine task. It runs on the caller's thread up to its first suspension, then on
// whichever thread completes what it waits for. It completes with a value or an exception; one
// that ended with OperationCanceledError counts as cancelled. Handles may be copied; one
// coroutine may co_await it, and any number of threads may block in Wait.
template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = Detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(const Task& other) noexcept : handle_(other.handle_) {
        if (handle_) {
            handle_.promise().AddRef();
        }
    }
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Task() {
        if (handle_) {
            Detail::PromiseBase::Release(handle_);
        }
    }

    bool Valid() const noexcept { return static_cast<bool>(handle_); }
    bool IsCompleted() const noexcept { return handle_.promise().IsCompleted(); }
    // True when it has completed without ever waiting for another thread: it ran to its end on
    // the thread that called it, and so did every task that it awaited. Right after the call
    // that made the task, that tells one that ended within the call from one that reached a wait,
    // however soon another thread then ended it (even before the call returned), whichever
    // thread ran its last steps.
    bool CompletedSynchronously() const noexcept {
        return handle_.promise().CompletedSynchronously();
    }
    bool IsFaulted() const noexcept {
        return IsCompleted() && handle_.promise().Error() != nullptr;
    }
    bool IsCanceled() const noexcept { return IsFaulted() && IsCancellation(Error()); }
    // The error that ended the task; only meaningful once it has completed.
    std::exception_ptr Error() const noexcept { return handle_.promise().Error(); }

    // Blocks the calling thread until the task has completed or the time-out has passed.
    template <typename Rep, typename Period>
    bool Wait(std::chrono::duration<Rep, Period> timeout) const {
        return handle_.promise().WaitFor(
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    }
    void Wait() const { handle_.promise().Wait(); }

    // See PromiseBase::OnCompleted. The callback may copy this handle to read the outcome.
    void OnCompleted(std::function<void()> callback) const {
        handle_.promise().OnCompleted(std::move(callback));
    }

    // Blocks until completion, then yields the value or rethrows the error.
    decltype(auto) Get() const {
        Wait();
        return Result();
    }

    auto operator co_await() const noexcept { return Awaiter{handle_}; }

private:
    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return handle.promise().CompletedSynchronously(); }
        template <typename AwaitingPromise>
        bool await_suspend(std::coroutine_handle<AwaitingPromise> awaiting) const noexcept {
            if (!handle.promise().IsCompleted() && handle.promise().SetContinuation(awaiting)) {
                return true;
            }
            // Another thread ended it (before or meanwhile): go on here, as one that waited.
            if constexpr (std::is_base_of_v<Detail::PromiseBase, AwaitingPromise>) {
                awaiting.promise().NoteWaitedElsewhere();
            }
            return false;
        }
        decltype(auto) await_resume() const { return Task::ResultOf(handle); }
    };

    static decltype(auto) ResultOf(Handle handle) {
        auto& promise = handle.promise();
        if (promise.Error()) {
            std::rethrow_exception(promise.Error());
        }
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return T(*promise.Value());
        }
    }
    decltype(auto) Result() const { return ResultOf(handle_); }

    Handle handle_;
};

namespace Detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    AddRef();
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    AddRef();
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace Detail

// An already completed task.
inline Task<void> CompletedTask() {
    co_return;
}
template <typename T>
Task<T> FromResult(T value) {
    co_return value;
}
template <typename T = void>
Task<T> FromException(std::exception_ptr error) {
    std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) {
        co_return T{};
    } else {
        co_return;
    }
}

}  // namespace Async
