#include "async/WhenCompletedOrStopped.h"

#include <atomic>
#include <memory>
#include <optional>

#include "async/ThreadPool.h"

namespace Async::Detail {

namespace {

struct RaceState {
    std::atomic<bool> decided{false};
    std::atomic<int> holds{2};
    bool completed = false;
    std::coroutine_handle<> waiting;

    void Finish(bool byCompletion) {
        if (decided.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        completed = byCompletion;
        if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ThreadPool::Shared().Post([h = waiting] { h.resume(); });
        }
    }
};

class RaceAwaiter {
public:
    RaceAwaiter(std::function<void(std::function<void()>)> subscribe, std::stop_token token)
        : subscribe_(std::move(subscribe)), token_(std::move(token)), state_(std::make_shared<RaceState>()) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting) {
        state_->waiting = waiting;
        subscribe_([state = state_] { state->Finish(true); });
        if (token_.stop_possible()) {
            stop_.emplace(token_, std::function<void()>([state = state_] { state->Finish(false); }));
        }
        // Resume at once when the race was decided while we set it up.
        return state_->holds.fetch_sub(1, std::memory_order_acq_rel) != 1;
    }
    bool await_resume() {
        stop_.reset();
        return state_->completed;
    }

private:
    std::function<void(std::function<void()>)> subscribe_;
    std::stop_token token_;
    std::shared_ptr<RaceState> state_;
    std::optional<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace

Task<bool> WhenCompletedOrStopped(std::function<void(std::function<void()>)> subscribe,
                                  std::stop_token token) {
    co_return co_await RaceAwaiter(std::move(subscribe), std::move(token));
}

}  // namespace Async::Detail
