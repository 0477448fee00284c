#pragma once

#include <stop_token>

#include "async/Task.h"

namespace Async {

namespace Detail {
Task<bool> WhenCompletedOrStopped(std::function<void(std::function<void()>)> subscribe,
                                  std::stop_token token);
}

// Completes with true once the task has completed (its outcome is not raised), or with false
// once the token has fired, whichever comes first. Resumes on a pool thread.
template <typename T>
Task<bool> WhenCompletedOrStopped(const Task<T>& task, std::stop_token token) {
    return Detail::WhenCompletedOrStopped(
        [task](std::function<void()> done) { task.OnCompleted(std::move(done)); },
        std::move(token));
}

}  // namespace Async
