#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace Async {

// A cancellation: the operation ended because its token fired or its time ran out.
class OperationCanceledError : public std::runtime_error {
public:
    static constexpr const char* DefaultMessage = "The operation was canceled.";
    OperationCanceledError() : std::runtime_error(DefaultMessage) {}
    explicit OperationCanceledError(const std::string& message) : std::runtime_error(message) {}
};

// The cancellation of an awaitable operation that never got under way (or a cancelled wait).
class TaskCanceledError : public OperationCanceledError {
public:
    static constexpr const char* DefaultMessage = "A task was canceled.";
    TaskCanceledError() : OperationCanceledError(DefaultMessage) {}
    explicit TaskCanceledError(const std::string& message) : OperationCanceledError(message) {}
};

// Throws OperationCanceledError ("The operation was canceled.") when stop has been requested.
void ThrowIfStopRequested(const std::stop_token& token);

// True when the error is a cancellation of any kind.
bool IsCancellation(const std::exception_ptr& error);

// A stop source that also fires when a parent token fires. The link is removed on destruction;
// destroying it waits for a parent callback that is running on another thread.
class LinkedStopSource {
public:
    explicit LinkedStopSource(const std::stop_token& parent);
    LinkedStopSource(const LinkedStopSource&) = delete;
    LinkedStopSource& operator=(const LinkedStopSource&) = delete;

    std::stop_token Token() const { return source_.get_token(); }
    bool RequestStop() { return source_.request_stop(); }
    bool StopRequested() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace Async
