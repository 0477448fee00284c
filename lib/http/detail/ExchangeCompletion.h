#pragma once

// Shared by the transports: the one-shot completion of an exchange, raced by the transport's own
// thread (answer or failure) and a stop callback (cancellation). The first to finish wins with
// one atomic exchange; the waiting coroutine is resumed exactly once, on the shared pool, once
// both the winner and the suspending awaiter have let go of it.

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "async/Cancellation.h"
#include "async/ThreadPool.h"
#include "http/Response.h"

namespace Http {

class ExchangeCompletion {
public:
    bool Complete(std::shared_ptr<Response> response) noexcept {
        if (done_.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        response_ = std::move(response);
        LetGo();
        return true;
    }
    bool Fail(std::exception_ptr error) noexcept {
        if (done_.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        error_ = std::move(error);
        LetGo();
        return true;
    }
    bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }

    // The transport calls this just before the first byte of the request goes out.
    void MarkRequestStarted() noexcept { requestStarted_.store(true, std::memory_order_release); }
    bool RequestStarted() const noexcept { return requestStarted_.load(std::memory_order_acquire); }

    // What a stop means at this moment.
    std::exception_ptr StopError() const {
        if (RequestStarted()) {
            return std::make_exception_ptr(Async::OperationCanceledError());
        }
        return std::make_exception_ptr(Async::TaskCanceledError());
    }

    // Awaiter side.
    void SetWaiting(std::coroutine_handle<> waiting) noexcept { waiting_ = waiting; }
    // True when the exchange has finished meanwhile, so the awaiter goes on at once.
    bool ReleaseSuspender() noexcept { return holds_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    // Hands the outcome over, keeping no reference: the completion may be released later on the
    // transport's thread, and the error must not be released there.
    std::shared_ptr<Response> TakeResult() {
        if (error_) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
        return std::move(response_);
    }

private:
    void LetGo() noexcept {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            auto waiting = waiting_;
            Async::ThreadPool::Shared().Post([waiting] { waiting.resume(); });
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<bool> requestStarted_{false};
    std::atomic<int> holds_{2};  // the winner and the suspending awaiter
    std::coroutine_handle<> waiting_;
    std::shared_ptr<Response> response_;
    std::exception_ptr error_;
};

// Awaits an exchange: registers the stop callback, starts the work and suspends until the
// completion finishes. `start` must not throw (failures go through the completion); `cancel`
// runs after a stop has won and tells the transport to drop the exchange.
class ExchangeAwaiter {
public:
    ExchangeAwaiter(std::shared_ptr<ExchangeCompletion> completion, std::stop_token token,
                    std::function<void()> start, std::function<void()> cancel)
        : completion_(std::move(completion)),
          token_(std::move(token)),
          start_(std::move(start)),
          cancel_(std::move(cancel)) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> waiting) noexcept {
        completion_->SetWaiting(waiting);
        try {
            if (token_.stop_possible()) {
                stopCallback_.emplace(
                    token_, std::function<void()>([completion = completion_, cancel = cancel_] {
                        if (completion->Fail(completion->StopError())) {
                            cancel();
                        }
                    }));
            }
            if (!completion_->IsDone()) {
                start_();
            }
        } catch (...) {
            completion_->Fail(std::current_exception());
        }
        return !completion_->ReleaseSuspender();
    }

    std::shared_ptr<Response> await_resume() {
        stopCallback_.reset();  // waits for a stop callback still running on another thread
        return completion_->TakeResult();
    }

private:
    std::shared_ptr<ExchangeCompletion> completion_;
    std::stop_token token_;
    std::function<void()> start_;
    std::function<void()> cancel_;
    std::optional<std::stop_callback<std::function<void()>>> stopCallback_;
};

}  // namespace Http
