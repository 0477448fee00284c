#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

#include "async/Cancellation.h"

namespace Http {

// A failure of the exchange itself: name resolution, connection, TLS or certificate, a malformed
// answer, the header limit, a bad address. The low-level detail is nested where there is one.
class HttpRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The address is not an absolute http or https URL (or has parts this client does not accept).
class InvalidUrlError : public HttpRequestError {
public:
    using HttpRequestError::HttpRequestError;
};

// The answer's body is, or is announced as, longer than the most the client stores.
class ResponseBodyTooLargeError : public HttpRequestError {
public:
    explicit ResponseBodyTooLargeError(std::size_t limit);
    std::size_t Limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
};

// The cause nested in a RequestTimeoutError.
class TimeoutError : public std::runtime_error {
public:
    static constexpr const char* DefaultMessage = "The operation has timed out.";
    TimeoutError() : std::runtime_error(DefaultMessage) {}
};

// The client's time-out ran out: a cancellation whose message names the configured time-out.
// It is always thrown with a TimeoutError nested (see ThrowRequestTimeout).
class RequestTimeoutError : public Async::TaskCanceledError {
public:
    explicit RequestTimeoutError(std::chrono::milliseconds timeout);
    std::chrono::milliseconds Timeout() const noexcept { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
};

// Throws RequestTimeoutError with a nested TimeoutError as its cause.
[[noreturn]] void ThrowRequestTimeout(std::chrono::milliseconds timeout);

// An answer whose status is outside 200 to 299 where the caller asked for success.
class HttpStatusError : public HttpRequestError {
public:
    HttpStatusError(int status, const std::string& reasonPhrase);
    int Status() const noexcept { return status_; }

private:
    int status_;
};

// "1", "100", "0.5": a duration in seconds, culture-invariant, without trailing zeros.
std::string FormatSeconds(std::chrono::milliseconds duration);

// An exception_ptr holding `outer` with `inner` nested as its cause.
template <typename Outer>
std::exception_ptr NestedError(const Outer& outer, const std::exception_ptr& inner) {
    try {
        try {
            std::rethrow_exception(inner);
        } catch (...) {
            std::throw_with_nested(outer);
        }
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace Http
