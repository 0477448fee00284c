/*
 * Pins down the errors that callers of the HTTP client see: their types, exact texts and nested
 * causes. One test throws the time-out error for several durations, the other passes hand-made
 * responses to EnsureSuccessStatusCode, so neither needs a transport.
 */
#include <gtest/gtest.h>

#include "http/Errors.h"
#include "http/Response.h"

namespace {

using namespace std::chrono_literals;

TEST(Errors, TimeOutNamesTheConfiguredSecondsAndNestsItsCause) {
    // Seconds are written as a decimal without trailing zeros: 250 ms becomes 0.25 and 1001 ms
    // becomes 1.001.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {100s, "The request was canceled due to the configured time-out of 100 seconds elapsing."},
        {250ms,
         "The request was canceled due to the configured time-out of 0.25 seconds elapsing."},
        {1500ms,
         "The request was canceled due to the configured time-out of 1.5 seconds elapsing."},
        {1001ms,
         "The request was canceled due to the configured time-out of 1.001 seconds elapsing."},
    };
    for (const auto& [timeout, message] : cases) {
        try {
            Http::ThrowRequestTimeout(timeout);
        } catch (const Async::TaskCanceledError& e) {
            EXPECT_STREQ(e.what(), message);
            // The handler above catches the general cancellation type, so code that handles
            // cancellation sees time-outs too. The cast to a reference throws if the error is not
            // a RequestTimeoutError, which fails the test.
            EXPECT_EQ(dynamic_cast<const Http::RequestTimeoutError&>(e).Timeout(), timeout);
            try {
                // Does nothing when no cause is nested, so the next line is reached only in that
                // case.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause nested";
            } catch (const Http::TimeoutError& cause) {
                EXPECT_STREQ(cause.what(), "The operation has timed out.");
            }
        }
    }
}

TEST(Errors, FailureStatusMessageShowsAReasonPhraseThatIsNotBlank) {
    // Blank includes more than ASCII: the bytes C2 A0 and C2 85 are the UTF-8 forms of the
    // no-break space and the next-line control. A phrase that is not blank is shown untrimmed, as
    // " x " is.
    const std::tuple<int, const char*, const char*> cases[] = {
        {404, "Not Found", "Response status code does not indicate success: 404 (Not Found)."},
        {500, "", "Response status code does not indicate success: 500."},
        {500, "   ", "Response status code does not indicate success: 500."},
        {500, " \t\xC2\xA0\xC2\x85", "Response status code does not indicate success: 500."},
        {503, " x ", "Response status code does not indicate success: 503 ( x )."},
        {300, "Multiple Choices",
         "Response status code does not indicate success: 300 (Multiple Choices)."},
    };
    for (const auto& [status, reason, message] : cases) {
        Http::Response response;
        response.status = status;
        response.reasonPhrase = reason;
        try {
            Http::EnsureSuccessStatusCode(response);
            ADD_FAILURE() << status;
        } catch (const Http::HttpStatusError& e) {
            EXPECT_STREQ(e.what(), message);
            EXPECT_EQ(e.Status(), status);
        }
    }
    // 299 is the last status that passes; 300 in the table above is the first one past it that
    // fails.
    for (int status : {200, 204, 299}) {
        Http::Response response;
        response.status = status;
        EXPECT_NO_THROW(Http::EnsureSuccessStatusCode(response));
    }
}

}  // namespace
