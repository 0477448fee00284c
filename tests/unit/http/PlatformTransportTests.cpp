// The platform transport on its own, without a server: what every platform must do the same.

#include <gtest/gtest.h>

#include "RawHttpServer.h"
#include "TestHelpers.h"
#include "http/Client.h"

namespace {

using namespace HttpTests;

// Exercises the platform's HTTP client over loopback, either against a closed port or against a
// RawHttpServer that plays scripted bytes, and checks the resulting error's type and exact
// message. Each test gets a new client from PlatformClient, so no kept connection passes from one
// test to another. The environment lookup given to it reports every variable as unset.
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
    // Checked without waiting: a token stopped beforehand must yield a task that is already
    // finished. The message tells cancellation from the connection failure that this closed port
    // would otherwise give.
    ASSERT_TRUE(task.IsCompleted());
    EXPECT_EQ(MessageOf(task.Error()), "A task was canceled.");
}

// The announced length matches the two bytes of "ok", so the answer is complete without closing
// and the connection can be used again.
const std::string OkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Blocks until the answer is in, so a following request can find the connection idle.
Http::Response Send(const std::shared_ptr<Http::Client>& client, Http::Request request) {
    return client->SendAsync(std::move(request), {}).Get();
}

// The connection that two lookups kept open is reset as soon as the POST has arrived, before any
// byte of an answer: the POST fails and is not sent again.
TEST(PlatformTransport, APostWhoseKeptConnectionIsResetIsNotSentAgain) {
    // The fourth reply is a trap: a POST sent again would take it and succeed, whereas without it
    // the reset would repeat and hide the second attempt.
    RawHttpServer server({{OkAnswer}, {OkAnswer}, {"", true}, {OkAnswer}});
    auto client = PlatformClient();
    Send(client, Http::Request{"GET", server.Base() + "/api/Dns/current-ip", {}, {}});
    Send(client, Http::Request{"GET", server.Base() + "/api/Dns/myhost", {}, {}});
    const std::string body = "{ \"name\": \"myhost\" }";
    auto task = client->SendAsync(
        Http::Request{
            "POST", server.Base() + "/api/Dns", {{"Content-Type", "application/json"}}, body},
        {});
    auto error = ErrorOf(task);
    ASSERT_TRUE(error) << "the POST was answered: " << task.Get().body;
    EXPECT_TRUE(Is<Http::HttpRequestError>(error));
    EXPECT_EQ(MessageOf(error),
              "The connection to " + server.Authority() + " ended before the whole answer arrived.")
        << NestedMessageOf(error);
    // The server records a request before it resets, so the POST is already listed: two GETs and
    // one POST make 3, and a resend would make 4.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, body);
    // Shows that the reset hit the kept connection and not a new one.
    EXPECT_EQ(requests[0].connection, requests[2].connection);
}

TEST(PlatformTransport, AnAnswerWhoseLengthIsInDoubtIsMalformed) {
    // Both bodies carry 11 bytes (chunk size b is hexadecimal 11), while a length of 3 would end
    // the answer at "hel".
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 11\r\n\r\nhello world",
         "the answer's Content-Length values differ"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "b\r\nhello world\r\n0\r\n\r\n",
         "the answer has both Content-Length and Transfer-Encoding"},
    };
    for (const auto& [answer, detail] : cases) {
        SCOPED_TRACE(detail);
        RawHttpServer server({{answer}});
        auto task = PlatformClient()->SendAsync(
            Http::Request{"GET", server.Base() + "/api/Dns/current-ip", {}, {}}, {});
        auto error = ErrorOf(task);
        ASSERT_TRUE(error) << "accepted: " << task.Get().body;
        EXPECT_EQ(MessageOf(error),
                  "The server returned an invalid or unrecognized response: " + detail + ".")
            << NestedMessageOf(error);
    }
}

}  // namespace
