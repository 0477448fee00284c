#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "async/Task.h"
#include "logging/ErrorText.h"

namespace HttpTests {

// The error a finished task ended with (null when it succeeded).
template <typename T>
std::exception_ptr ErrorOf(const Async::Task<T>& task) {
    task.Wait();
    return task.Error();
}

// The error's own message.
inline std::string MessageOf(const std::exception_ptr& error) {
    return Logging::ErrorMessage(error);
}

// The message of the cause nested in the error, or "" when none is.
inline std::string NestedMessageOf(const std::exception_ptr& error) {
    if (!error) {
        return "";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
        return Logging::ErrorMessage(nested.nested_ptr());
    } catch (...) {
    }
    return "";
}

// False for no error, so that a failed expectation reads as one.
template <typename E>
bool Is(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace HttpTests
