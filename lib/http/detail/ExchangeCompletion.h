#pragma once

// Shared by the transports: the one-shot completion of an exchange, raced by the transport's own
// thread (answer or failure) and a stop callback (cancellation). The waiting coroutine is resumed
// exactly once, on the shared pool, or at once when the exchange ended before it could suspend.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "async/Cancellation.h"
#include "async/OneShotCompletion.h"
#include "http/Response.h"

namespace Http {

class ExchangeCompletion : public Async::OneShotCompletion<std::shared_ptr<Response>> {
public:
    // Each is true when it decided the exchange's outcome.
    bool Complete(std::shared_ptr<Response> response) noexcept {
        return SetValue(std::move(response));
    }
    bool Fail(std::exception_ptr error) noexcept { return SetError(std::move(error)); }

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

private:
    std::atomic<bool> requestStarted_{false};
};

// Awaits an exchange: registers the stop callback, starts the work and suspends until the
// completion finishes; yields the response or rethrows the failure. `start` must not throw
// (failures go through the completion); `cancel` runs after a stop has won and tells the
// transport to drop the exchange. Keep it a named local, as OneShotCompletion's awaiter says.
class ExchangeAwaiter : public ExchangeCompletion::Awaiter {
public:
    ExchangeAwaiter(const std::shared_ptr<ExchangeCompletion>& completion, std::stop_token token,
                    std::function<void()> start, std::function<void()> cancel)
        : Awaiter(completion, std::move(token), OnStop(completion, std::move(cancel)),
                  std::move(start)) {}

private:
    static std::function<void()> OnStop(std::shared_ptr<ExchangeCompletion> completion,
                                        std::function<void()> cancel) {
        return [completion = std::move(completion), cancel = std::move(cancel)] {
            if (completion->Fail(completion->StopError())) {
                cancel();
            }
        };
    }
};

}  // namespace Http
