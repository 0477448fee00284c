#pragma once

#include <chrono>
#include <stop_token>

#include "async/Task.h"

namespace Async {

// Completes after the duration, on a pool thread. A stop requested before or during the wait
// ends it at once with TaskCanceledError ("A task was canceled."). It holds no thread meanwhile.
Task<void> Delay(std::chrono::milliseconds duration, std::stop_token token);

}  // namespace Async
