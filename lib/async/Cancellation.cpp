/*
 * Turns a fired stop token into an exception, recognises such exceptions, and passes a parent's
 * stop on to a child source.
 */
#include "async/Cancellation.h"

namespace Async {

void ThrowIfStopRequested(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw OperationCanceledError();
    }
}

bool IsCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledError&) {
        // Caught by base reference, so TaskCanceledError counts too.
        return true;
    } catch (...) {
        return false;
    }
}

LinkedStopSource::LinkedStopSource(const std::stop_token& parent) {
    // The callback's copy of source_ shares its stop state, so stopping the copy fires Token().
    if (parent.stop_possible()) {
        // The callback runs at once when the parent has already fired.
        link_.emplace(
            parent, std::function<void()>([source = source_]() mutable { source.request_stop(); }));
    }
}

}  // namespace Async
