#include "async/Delay.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "async/OneShotCompletion.h"
#include "async/ThreadPool.h"
#include "async/TimerQueue.h"

namespace Async {

// The timer and the stop race to end the wait; a stop that wins removes the timer. The timer is
// the pool's own, so the thread that the deadline wakes is the one that goes on. A duration
// beyond the clock's range sets no timer: only the stop ends that wait.
Task<void> Delay(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) {
        throw TaskCanceledError();
    }
    auto ended = std::make_shared<OneShotCompletion<>>();
    std::optional<ThreadPool::TimerId> timer;
    if (auto deadline = TimerQueue::DeadlineAfter(duration)) {
        timer = ThreadPool::Shared().PostAt(*deadline, [ended] { ended->SetValue(); });
    }
    // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
    std::function<void()> onStop = [ended, timer] {
        if (ended->SetError(std::make_exception_ptr(TaskCanceledError())) && timer) {
            ThreadPool::Shared().Cancel(*timer);
        }
    };
    OneShotCompletion<>::Awaiter wait(ended, std::move(token), std::move(onStop));
    co_await wait;
}

}  // namespace Async
