#include "async/Delay.h"

#include <exception>
#include <functional>
#include <memory>

#include "async/OneShotCompletion.h"
#include "async/TimerQueue.h"

namespace Async {

// The timer and the stop race to end the wait; a stop that wins removes the timer.
Task<void> Delay(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) {
        throw TaskCanceledError();
    }
    auto ended = std::make_shared<OneShotCompletion<>>();
    TimerQueue::Id timer = TimerQueue::Shared().Schedule(TimerQueue::Clock::now() + duration,
                                                         [ended] { ended->SetValue(); });
    // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
    std::function<void()> onStop = [ended, timer] {
        if (ended->SetError(std::make_exception_ptr(TaskCanceledError()))) {
            TimerQueue::Shared().Cancel(timer);
        }
    };
    OneShotCompletion<>::Awaiter wait(ended, std::move(token), std::move(onStop));
    co_await wait;
}

}  // namespace Async
