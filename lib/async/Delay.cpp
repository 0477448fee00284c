#include "async/Delay.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "async/ThreadPool.h"

namespace Async {

namespace {

// Shared by the timer entry, the stop callback and the waiting coroutine. Two events may end the
// wait; the one that wins the exchange on `ended` decides the outcome. The coroutine is resumed
// once both the winner and await_suspend have let go of it (`holds`), so await_suspend never
// touches an awaiter that is already being resumed.
struct DelayState {
    std::atomic<bool> ended{false};
    std::atomic<int> holds{2};
    bool canceled = false;
    ThreadPool::TimerId timer = 0;
    std::coroutine_handle<> waiting;

    // Called by the winner of `ended`; false when await_suspend still holds on.
    bool LetGo() { return holds.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

class DelayAwaiter {
public:
    DelayAwaiter(std::chrono::milliseconds duration, std::stop_token token)
        : duration_(duration), token_(std::move(token)), state_(std::make_shared<DelayState>()) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> waiting) {
        state_->waiting = waiting;
        // The pool's own timer: the thread that the deadline wakes is the one that goes on.
        auto deadline = ThreadPool::Clock::now() + duration_;
        state_->timer = ThreadPool::Shared().PostAt(deadline, [state = state_] {
            if (!state->ended.exchange(true, std::memory_order_acq_rel) && state->LetGo()) {
                ThreadPool::Shared().Post([state] { state->waiting.resume(); });
            }
        });
        if (token_.stop_possible()) {
            stopCallback_.emplace(token_, std::function<void()>([state = state_] {
                                      if (state->ended.exchange(true, std::memory_order_acq_rel)) {
                                          return;
                                      }
                                      state->canceled = true;
                                      ThreadPool::Shared().Cancel(state->timer);
                                      if (state->LetGo()) {
                                          ThreadPool::Shared().Post(
                                              [state] { state->waiting.resume(); });
                                      }
                                  }));
        }
        // If the wait has ended already, carry on at once on this thread.
        return !state_->LetGo();
    }

    void await_resume() {
        stopCallback_.reset();
        if (state_->canceled) {
            throw TaskCanceledError();
        }
    }

private:
    std::chrono::milliseconds duration_;
    std::stop_token token_;
    std::shared_ptr<DelayState> state_;
    std::optional<std::stop_callback<std::function<void()>>> stopCallback_;
};

}  // namespace

Task<void> Delay(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) {
        throw TaskCanceledError();
    }
    co_await DelayAwaiter(duration, std::move(token));
}

}  // namespace Async
