#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "async/Task.h"

namespace HttpTests {

// The error a finished task ended with (null when it succeeded).
template <typename T>
std::exception_ptr ErrorOf(const Async::Task<T>& task) {
    task.Wait();
    return task.Error();
}

inline std::string MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// The message of the cause nested in the error, or "" when none is.
inline std::string NestedMessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            return inner.what();
        }
    }
    return "";
}

template <typename E>
bool Is(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace HttpTests
