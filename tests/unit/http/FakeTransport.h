/*
 * Takes the place of the network: handlers registered by URL produce the tasks that ExchangeAsync
 * returns, and the free functions build answers that come at once, after a delay, or not before a
 * stop. A handler is looked up at the moment of the exchange, so it must be registered before the
 * request is sent. Registration, lookup and recording share one mutex, which is released before a
 * handler runs.
 */
#pragma once

// A scripted transport for the client's policy tests: answers by URL, records every exchange.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/Delay.h"
#include "http/Errors.h"
#include "http/Transport.h"

namespace HttpTests {

using Handler = std::function<Async::Task<std::shared_ptr<Http::Response>>(const Http::WireRequest&,
                                                                           std::stop_token)>;

inline Http::Response MakeResponse(int status, std::vector<Http::Header> headers = {},
                                   std::string body = {}) {
    Http::Response response;
    response.status = status;
    response.reasonPhrase = "Reason";
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

inline Http::Response Redirect(int status, std::string location) {
    return MakeResponse(status, {{"Location", std::move(location)}});
}

inline Async::Task<std::shared_ptr<Http::Response>> Immediately(Http::Response response) {
    co_return std::make_shared<Http::Response>(std::move(response));
}

// The response is taken by value because the coroutine suspends in the delay, when a reference to
// the caller's object could already dangle. A stop during the delay ends the task with the error
// that Delay throws, and no response is made.
inline Async::Task<std::shared_ptr<Http::Response>> After(std::chrono::milliseconds delay,
                                                          Http::Response response,
                                                          std::stop_token token) {
    co_await Async::Delay(delay, token);
    co_return std::make_shared<Http::Response>(std::move(response));
}

// Waits until stopped, failing as a transport does: before the request went out, or after.
inline Async::Task<std::shared_ptr<Http::Response>> HangUntilStopped(bool requestSent,
                                                                     std::stop_token token) {
    bool stopped = false;
    try {
        co_await Async::Delay(std::chrono::hours(1), token);
    } catch (const Async::TaskCanceledError&) {
        stopped = true;
    }
    // A stop after sending gives OperationCanceledError, one before it TaskCanceledError; the
    // latter also ends a wait that runs its full hour without a stop.
    if (stopped && requestSent) {
        throw Async::OperationCanceledError();
    }
    throw Async::TaskCanceledError();
}

class FakeTransport final : public Http::Transport {
public:
    // Answers every request for this URL (its normalised form) with the handler.
    void On(const std::string& url, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[url] = std::move(handler);
    }
    void Answer(const std::string& url, Http::Response response) {
        // Each call passes on a fresh copy of the captured response, so one registration serves
        // repeated requests. The lock is left to On, since std::mutex must not be locked twice by
        // one thread.
        On(url,
           [response](const Http::WireRequest&, std::stop_token) { return Immediately(response); });
    }
    // Used for URLs without a handler of their own.
    void Otherwise(Handler handler) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(handler);
    }

    std::vector<Http::WireRequest> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    Async::Task<std::shared_ptr<Http::Response>> ExchangeAsync(Http::WireRequest request,
                                                               std::stop_token token) override {
        // Comes before the recording, so a request with a stopped token does not show up in
        // Requests().
        if (token.stop_requested()) {
            return Async::FromException<std::shared_ptr<Http::Response>>(
                std::make_exception_ptr(Async::TaskCanceledError()));
        }
        // Copied under the lock and called outside it, so a handler may itself call On or Requests
        // without a deadlock.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            auto found = handlers_.find(request.url.ToString());
            handler = found != handlers_.end() ? found->second : fallback_;
        }
        // Without a handler or a fallback the std::function is empty, and calling it would throw
        // std::bad_function_call.
        if (!handler) {
            return Immediately(MakeResponse(404));
        }
        // The request and this copy of the handler end when the call returns, so a handler that is
        // itself a coroutine must not use its captures or the request reference after suspending.
        return handler(request, std::move(token));
    }

private:
    std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    Handler fallback_;
    std::vector<Http::WireRequest> requests_;
};

}  // namespace HttpTests
