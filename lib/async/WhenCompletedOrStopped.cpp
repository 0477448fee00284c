#include "async/WhenCompletedOrStopped.h"

#include <memory>

#include "async/OneShotCompletion.h"

namespace Async::Detail {

Task<bool> WhenCompletedOrStopped(std::function<void(std::function<void()>)> subscribe,
                                  std::stop_token token) {
    auto decided = std::make_shared<OneShotCompletion<bool>>();
    // Subscribed first: a task that has already completed wins over a token that has already fired.
    subscribe([decided] { decided->SetValue(true); });
    // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
    std::function<void()> onStop = [decided] { decided->SetValue(false); };
    OneShotCompletion<bool>::Awaiter race(decided, std::move(token), std::move(onStop));
    co_return co_await race;
}

}  // namespace Async::Detail
