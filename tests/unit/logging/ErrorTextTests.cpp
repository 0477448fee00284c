/*
 * Turns thrown failures, plain and nested, into exception pointers and compares three texts made
 * from each: the full one with type names, the joined messages, and the outermost message alone.
 * Caught supplies the pointer and ThrowAround builds a chain from the inside out, so the expected
 * texts list the outermost failure first. One table drives the three comparisons, and its label
 * names the case when one fails.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "logging/ErrorText.h"

namespace {

// The failure that `raise` throws.
std::exception_ptr Caught(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    // A raise that returns normally gives the null pointer, the same value as the "none" case of
    // the table.
    return nullptr;
}

// Throws `outer` with the failure that `inner` throws nested in it.
template <typename E>
void ThrowAround(E outer, const std::function<void()>& inner) {
    try {
        inner();
    } catch (...) {
        // Only inside a handler does throw_with_nested capture a cause, so it is called here; when
        // inner throws nothing, outer is not thrown either.
        std::throw_with_nested(std::move(outer));
    }
}

}  // namespace

TEST(ErrorText, GivesTheFullTextTheMessagesAndTheOwnMessageOfAChain) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        const char* described;
        const char* messages;
        const char* message;
    };
    const Case cases[] = {
        {"none", nullptr, "", "", ""},
        {"one error", Caught([] { throw std::runtime_error("why"); }), "std::runtime_error: why",
         "why", "why"},
        {"three deep", Caught([] {
             ThrowAround(std::invalid_argument("a"), [] {
                 ThrowAround(std::logic_error("b"), [] { throw std::runtime_error("c"); });
             });
         }),
         "std::invalid_argument: a\n ---> std::logic_error: b\n ---> std::runtime_error: c",
         "a ---> b ---> c", "a"},
        {"no std::exception", Caught([] { throw 42; }), "(an error of unknown type)",
         "an error of unknown type", "an error of unknown type"},
        {"a cause that is no std::exception",
         Caught([] { ThrowAround(std::runtime_error("outer"), [] { throw 42; }); }),
         "std::runtime_error: outer\n ---> (an error of unknown type)",
         "outer ---> an error of unknown type", "outer"},
        // Nested outside any handler, it holds no cause: that is no cause, not the end of the
        // process.
        {"nested with nothing to nest",
         Caught([] { std::throw_with_nested(std::runtime_error("alone")); }),
         "std::runtime_error: alone", "alone", "alone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Logging::DescribeError(c.error), c.described) << c.what;
        EXPECT_EQ(Logging::ErrorMessages(c.error), c.messages) << c.what;
        EXPECT_EQ(Logging::ErrorMessage(c.error), c.message) << c.what;
    }
}
