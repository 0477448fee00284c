#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "http/Client.h"

namespace Vantorel25 {

// Reports that the shared client could not be created; the first failure is nested.
class HttpClientUnavailableError : public std::runtime_error {
public:
    HttpClientUnavailableError()
        : std::runtime_error(
              "The shared HTTP client could not be created earlier in this process.") {}
};

// The one HTTP client of the process, made at its first use under a once-only guard: a thread
// that asks during the creation waits for it. A failed creation is not tried again; every later
// use fails with HttpClientUnavailableError carrying the first failure as its cause. The client
// is never released.
class SharedHttpClient {
public:
    using Factory = std::function<std::shared_ptr<Http::Client>()>;

    explicit SharedHttpClient(Factory factory) : factory_(std::move(factory)) {}

    // The process-wide instance, on the platform's default client.
    static SharedHttpClient& Process();

    std::shared_ptr<Http::Client> Get();
    bool Created() const;

private:
    Factory factory_;
    mutable std::mutex mutex_;
    bool attempted_ = false;
    std::shared_ptr<Http::Client> client_;
    std::exception_ptr failure_;
};

}  // namespace Vantorel25
