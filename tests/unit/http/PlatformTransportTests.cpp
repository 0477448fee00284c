// The platform transport on its own, without a server: what every platform must do the same.

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "http/Client.h"

namespace {

using namespace HttpTests;

std::shared_ptr<Http::Client> PlatformClient() {
    Http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.environment = [](const std::string&) { return std::optional<std::string>(); };
    return Http::CreateClient(options);
}

TEST(PlatformTransport, AClosedPortFailsWithARequestErrorAndItsCause) {
    // Nothing listens on port 1 of the loopback address.
    auto task =
        PlatformClient()->SendAsync(Http::Request{"GET", "http://127.0.0.1:1/", {}, {}}, {});
    auto error = ErrorOf(task);
    ASSERT_TRUE(Is<Http::HttpRequestError>(error)) << MessageOf(error);
    EXPECT_FALSE(task.IsCanceled());
    EXPECT_EQ(MessageOf(error), "The connection to 127.0.0.1:1 could not be made.")
        << NestedMessageOf(error);
    EXPECT_NE(NestedMessageOf(error), "");
}

TEST(PlatformTransport, AnAlreadyStoppedTokenSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto task = PlatformClient()->SendAsync(Http::Request{"GET", "http://127.0.0.1:1/", {}, {}},
                                            stop.get_token());
    ASSERT_TRUE(task.IsCompleted());
    EXPECT_EQ(MessageOf(task.Error()), "A task was canceled.");
}

}  // namespace
