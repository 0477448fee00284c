/*
 * Creates an HTTP client on first use and gives later callers the same client or the remembered
 * failure.
 */
#include "SharedHttpClient.h"

#include "http/Errors.h"

namespace Vantorel25 {

SharedHttpClient& SharedHttpClient::Process() {
    // Never deleted, so no destructor runs at exit while a thread may still use it.
    static SharedHttpClient* const shared =
        new SharedHttpClient([] { return Http::CreateClient(); });
    return *shared;
}

std::shared_ptr<Http::Client> SharedHttpClient::Get() {
    std::lock_guard lock(mutex_);
    if (!attempted_) {
        // Set before the factory runs, so a throw still counts as the one attempt.
        attempted_ = true;
        try {
            client_ = factory_();
        } catch (...) {
            failure_ = std::current_exception();
            throw;  // the request that triggered the creation fails with the error itself
        }
    }
    if (failure_) {
        std::rethrow_exception(Http::NestedError(HttpClientUnavailableError(), failure_));
    }
    return client_;
}

bool SharedHttpClient::Created() const {
    std::lock_guard lock(mutex_);
    return client_ != nullptr;
}

}  // namespace Vantorel25
