#pragma once

// The one outcome of an operation that more than one side may end: its own end (a timer, a
// transport's thread, the service manager's notice) and a stop, typically. The first side to
// finish decides the outcome with one atomic exchange; the others change nothing and learn that
// they lost. One coroutine awaits it and is resumed exactly once: on the pool when it had to wait,
// so that no finisher ever runs the waiter's flow; at once, on its own thread, when the outcome
// was decided before it could suspend.
//
// Make it with make_shared and let every side hold it: a side that loses may still reach it after
// the waiter has gone on and ended.

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/Task.h"
#include "async/ThreadPool.h"

namespace Async {

template <typename T = void>
class OneShotCompletion {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    explicit OneShotCompletion(ThreadPool& pool = ThreadPool::Shared()) noexcept : pool_(pool) {}
    OneShotCompletion(const OneShotCompletion&) = delete;
    OneShotCompletion& operator=(const OneShotCompletion&) = delete;

    // Each is true when this call decided the outcome, false when another side had already. Safe
    // from any thread, stop callbacks included.
    template <typename... Args>
    bool SetValue(Args&&... args) noexcept {
        static_assert(std::is_nothrow_constructible_v<Stored, Args&&...>);
        if (!Decide()) {
            return false;
        }
        value_.emplace(std::forward<Args>(args)...);
        LetGo();
        return true;
    }
    bool SetError(std::exception_ptr error) noexcept {
        if (!Decide()) {
            return false;
        }
        error_ = std::move(error);
        LetGo();
        return true;
    }

    // True once a side has won, so that work whose outcome would be lost can be skipped.
    bool IsDone() const noexcept { return decided_.load(std::memory_order_acquire); }

    class Awaiter;

private:
    bool Decide() noexcept {
        if (decided_.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        decidedOn_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    // The winner and the suspending awaiter each let go once; whoever is last goes on with the
    // waiter, so neither touches an awaiter that the other is already resuming.
    void LetGo() noexcept {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::coroutine_handle<> waiting = waiting_;
            pool_.Post([waiting] { waiting.resume(); });
        }
    }
    // True when the outcome was decided meanwhile, so the awaiter goes on at once.
    bool LetGoOfSuspender() noexcept { return holds_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool DecidedHere() const noexcept {
        return decidedOn_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Hands the outcome over and keeps no reference to it: the completion may be released later
    // on a finisher's thread, which must not be the one to destroy the value or the error.
    T TakeOutcome() {
        if (error_) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value_);
        }
    }

    ThreadPool& pool_;
    std::atomic<bool> decided_{false};
    // Written by the winner only; the awaiter compares it with its own thread, which any other
    // value (none yet included) tells apart.
    std::atomic<std::thread::id> decidedOn_{};
    std::atomic<int> holds_{2};
    std::atomic<bool> awaited_{false};
    std::coroutine_handle<> waiting_;
    std::optional<Stored> value_;
    std::exception_ptr error_;

    static_assert(std::atomic<std::thread::id>::is_always_lock_free);
};

// Awaits the completion: yields its value or rethrows its error. With a token that can fire,
// `onStop` runs once stop is requested (at once, on the awaiting thread, when it already was;
// otherwise on the requesting thread) until the waiter goes on; it decides the outcome (as a
// cancellation, say) and does nothing more when another side has won. `start` runs once a stop
// can reach the wait, unless the outcome is decided by then; an error that it throws becomes the
// outcome. `onStop` must not throw, and neither may wait for the waiter.
//
// A coroutine that awaits one counts as having waited for another thread (Task's
// CompletedSynchronously) unless the outcome was decided on its own thread.
//
// Keep the awaiter a named local of the coroutine and co_await that: GCC 12 destroys a temporary
// awaiter of a co_await expression twice, and this one owns what it holds.
template <typename T>
class OneShotCompletion<T>::Awaiter {
public:
    explicit Awaiter(std::shared_ptr<OneShotCompletion> completion, std::stop_token token = {},
                     std::function<void()> onStop = {}, std::function<void()> start = {})
        : completion_(std::move(completion)),
          token_(std::move(token)),
          onStop_(std::move(onStop)),
          start_(std::move(start)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> waiting) noexcept {
        OneShotCompletion& completion = *completion_;
        [[maybe_unused]] bool first = !completion.awaited_.exchange(true);
        assert(first && "a OneShotCompletion may be awaited once only");
        completion.waiting_ = waiting;
        try {
            if (onStop_ && token_.stop_possible()) {
                stopCallback_.emplace(token_, std::move(onStop_));
            }
            if (start_ && !completion.IsDone()) {
                start_();
            }
        } catch (...) {
            completion.SetError(std::current_exception());
        }
        // Before letting go: from then on another thread may be resuming the waiter.
        if constexpr (std::is_base_of_v<Detail::PromiseBase, Promise>) {
            if (!completion.DecidedHere()) {
                waiting.promise().NoteWaitedElsewhere();
            }
        }
        return !completion.LetGoOfSuspender();
    }

    T await_resume() {
        stopCallback_.reset();  // waits for a stop callback still running on another thread
        return completion_->TakeOutcome();
    }

private:
    std::shared_ptr<OneShotCompletion> completion_;
    std::stop_token token_;
    std::function<void()> onStop_;
    std::function<void()> start_;
    std::optional<std::stop_callback<std::function<void()>>> stopCallback_;
};

}  // namespace Async
