// The client over the real Linux transport against the local HTTPS test server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "TestHelpers.h"
#include "http/Client.h"
#include "http/Transport.h"
#include "support/FakeDnsApi.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using namespace HttpTests;
using Http::Request;
using TestSupport::FakeResponse;

class HttpIntegration : public testing::Test {
protected:
    // The client trusts the server's CA and sees no proxy variables.
    std::shared_ptr<Http::Client> MakeClient(Http::ClientOptions options = {},
                                             std::map<std::string, std::string> environment = {}) {
        if (!environment.count("SSL_CERT_FILE")) {
            environment["SSL_CERT_FILE"] = api.CaFile();
        }
        options.environment = [environment](const std::string& name) -> std::optional<std::string> {
            auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        };
        return Http::CreateClient(std::move(options));
    }

    Http::Response Send(const std::shared_ptr<Http::Client>& client, Request request) {
        return client->SendAsync(std::move(request), {}).Get();
    }

    std::string Url(const std::string& path) const { return api.BaseAddress() + path; }

    static std::set<std::string> HeaderNames(const TestSupport::RecordedRequest& request) {
        std::set<std::string> names;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            names.insert(lower);
        }
        return names;
    }

    TestSupport::FakeDnsApi api;
};

TEST_F(HttpIntegration, AGetCarriesOnlyTheHost) {
    api.Route("GET", "/api/Dns/current-ip", FakeResponse::Text(200, "203.0.113.7"));
    auto response = Send(MakeClient(), Request{"GET", Url("/api/Dns/current-ip"), {}, {}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reasonPhrase, "OK");
    EXPECT_EQ(response.body, "203.0.113.7");
    EXPECT_EQ(response.FindHeader("content-type"), "text/plain; charset=utf-8");
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/Dns/current-ip");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(HeaderNames(requests[0]), std::set<std::string>{"host"});
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(api.Port()));
}

TEST_F(HttpIntegration, APostCarriesItsBodyWithContentTypeAndLengthOnly) {
    api.Route("POST", "/api/Dns", FakeResponse::Text(200, " ok\r\n"));
    const std::string body = "{\"name\":\"abcdef\"}";
    ASSERT_EQ(body.size(), 17u);
    auto response = Send(
        MakeClient(),
        Request{
            "POST", Url("/api/Dns"), {{"Content-Type", "application/json; charset=utf-8"}}, body});
    EXPECT_EQ(response.body, " ok\r\n");
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].Header("Content-Length"), "17");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(HeaderNames(requests[0]),
              (std::set<std::string>{"host", "content-type", "content-length"}));
}

TEST_F(HttpIntegration, CookiesOfAnAnswerGoWithTheNextRequest) {
    FakeResponse login;
    login.setCookies = {"session=abc; Path=/; Secure; HttpOnly"};
    api.Route("GET", "/login", login);
    auto client = MakeClient();
    Send(client, Request{"GET", Url("/login"), {}, {}});
    Send(client, Request{"GET", Url("/api/Dns/current-ip"), {}, {}});
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].Header("Cookie").has_value());
    EXPECT_EQ(requests[1].Header("Cookie"), "session=abc");
    EXPECT_EQ(HeaderNames(requests[1]), (std::set<std::string>{"host", "cookie"}));
}

TEST_F(HttpIntegration, TheReasonPhraseIsExactlyWhatFollowsTheCode) {
    struct Case {
        std::optional<std::string> reason;
        bool omit;
        std::string expected;
    };
    const Case cases[] = {
        {"Not Found", false, "Not Found"},
        {std::nullopt, true, ""},
        {"", false, ""},
        {"   ", false, "   "},
        {" Two  blanks ", false, " Two  blanks "},
        {"Caf\xE9", false, "Caf\xC3\xA9"},
    };
    auto client = MakeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        FakeResponse answer;
        answer.status = 404;
        answer.reason = c.reason;
        answer.omitReason = c.omit;
        api.Route("GET", "/reason", answer);
        auto response = Send(client, Request{"GET", Url("/reason"), {}, {}});
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.reasonPhrase, c.expected);
    }
}

TEST_F(HttpIntegration, OneConnectionServesSeveralRequests) {
    api.Route("GET", "/a", FakeResponse::Text(200, "a"));
    api.Route("POST", "/b", FakeResponse::Text(200, "b"));
    auto client = MakeClient();
    Send(client, Request{"GET", Url("/a"), {}, {}});
    Send(client, Request{"POST", Url("/b"), {{"Content-Type", "application/json"}}, "{}"});
    Send(client, Request{"GET", Url("/a"), {}, {}});
    EXPECT_EQ(api.ConnectionCount(), 1);
    EXPECT_EQ(api.HandshakeCount(), 1);
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, requests[2].connection);
}

// The server drops the connection that two lookups kept open as soon as the POST has arrived,
// before any byte of an answer: the POST must not be sent again on a new connection, whether or
// not it has a body.
TEST_F(HttpIntegration, APostWhoseKeptConnectionIsResetIsNotSentAgain) {
    for (std::string body : {"{\"a\":1}", ""}) {
        SCOPED_TRACE(body);
        api.Clear();
        api.Route("GET", "/lookup", FakeResponse::Text(200, "1.2.3.4"));
        api.Route("POST", "/api/Dns",
                  std::vector<FakeResponse>{FakeResponse{.resetConnection = true},
                                            FakeResponse::Text(200, "sent twice")});
        auto client = MakeClient();
        Send(client, Request{"GET", Url("/lookup"), {}, {}});
        Send(client, Request{"GET", Url("/lookup"), {}, {}});
        auto task = client->SendAsync(
            Request{"POST", Url("/api/Dns"), {{"Content-Type", "application/json"}}, body}, {});
        auto error = ErrorOf(task);
        ASSERT_TRUE(error) << task.Get().body;
        EXPECT_TRUE(Is<Http::HttpRequestError>(error));
        EXPECT_EQ(MessageOf(error), "The connection to 127.0.0.1:" + std::to_string(api.Port()) +
                                        " ended before the whole answer arrived.")
            << NestedMessageOf(error);
        auto requests = api.Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].method, "POST");
        EXPECT_EQ(requests[2].body, body);
        EXPECT_EQ(requests[0].connection, requests[2].connection);
        // The client goes on with a new connection.
        EXPECT_EQ(Send(client, Request{"GET", Url("/lookup"), {}, {}}).body, "1.2.3.4");
    }
}

// A GET is idempotent: libcurl's one repetition on a new connection after a reused one ended
// without an answer is kept.
TEST_F(HttpIntegration, AGetWhoseKeptConnectionIsResetIsRepeatedOnceOnANewConnection) {
    api.Route("GET", "/first", FakeResponse::Text(200, "first"));
    api.Route("GET", "/lookup",
              std::vector<FakeResponse>{FakeResponse{.resetConnection = true},
                                        FakeResponse::Text(200, "1.2.3.4")});
    auto client = MakeClient();
    Send(client, Request{"GET", Url("/first"), {}, {}});
    EXPECT_EQ(Send(client, Request{"GET", Url("/lookup"), {}, {}}).body, "1.2.3.4");
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/lookup");
    EXPECT_EQ(requests[2].path, "/lookup");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);
}

// libcurl repeats a request on a new connection when the reused one turns out closed, but
// counts those repetitions over its handle's whole life and fails the sixth: requests that reuse
// one handle must not run into that however often the server closes its connections.
TEST(HttpTransport, AServerThatClosesEveryConnectionIsServedRequestAfterRequest) {
    TestSupport::FakeDnsApi closing({.closeEveryAnswer = true});
    closing.Route("GET", "/lookup", FakeResponse::Text(200, "1.2.3.4"));
    auto environment = [&closing](const std::string& name) -> std::optional<std::string> {
        return name == "SSL_CERT_FILE" ? std::optional(closing.CaFile()) : std::nullopt;
    };
    auto client = Http::CreateClient(Http::ClientOptions{.environment = environment});
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        auto task =
            client->SendAsync(Request{"GET", closing.BaseAddress() + "/lookup", {}, {}}, {});
        auto error = ErrorOf(task);
        ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
        EXPECT_EQ(task.Get().body, "1.2.3.4");
    }
    EXPECT_EQ(closing.Requests().size(), 12u);
}

// The server ends each answer with a TLS close alert and closes, without announcing it in a
// header. The connection it has closed must not carry the next request: a POST on it would be
// lost and, not being sent again, fail. Each request of a pass goes on a new connection.
TEST(HttpTransport, AServerThatClosesAfterEachAnswerGetsEachPostOnceOnALiveConnection) {
    TestSupport::FakeDnsApi closing({.closeEveryAnswer = true});
    closing.Route("GET", "/api/Dns/current-ip", FakeResponse::Text(200, "203.0.113.7"));
    closing.Route("GET", "/api/Dns/myhost", FakeResponse::Text(200, "198.51.100.1"));
    closing.Route("POST", "/api/Dns", FakeResponse::Text(200, "updated"));
    auto environment = [&closing](const std::string& name) -> std::optional<std::string> {
        return name == "SSL_CERT_FILE" ? std::optional(closing.CaFile()) : std::nullopt;
    };
    auto client = Http::CreateClient(Http::ClientOptions{.environment = environment});
    const std::string base = closing.BaseAddress();
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        for (const char* path : {"/api/Dns/current-ip", "/api/Dns/myhost"}) {
            auto task = client->SendAsync(Request{"GET", base + path, {}, {}}, {});
            auto error = ErrorOf(task);
            ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
        }
        auto task = client->SendAsync(Request{"POST",
                                              base + "/api/Dns",
                                              {{"Content-Type", "application/json"}},
                                              "{ \"name\": \"myhost\" }"},
                                      {});
        auto error = ErrorOf(task);
        ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
        EXPECT_EQ(task.Get().body, "updated");
    }
    auto requests = closing.Requests();
    ASSERT_EQ(requests.size(), 9u);
    std::set<int> connections;
    for (const auto& request : requests) {
        connections.insert(request.connection);
    }
    EXPECT_EQ(connections.size(), 9u);  // none sent twice, none on a closed connection
}

// A server may also close a kept connection of its own accord (after a while, or after so many
// requests), with the same unannounced close alert. The closed connection is left, and taken
// neither by the next request nor by a later one while another connection is kept.
TEST_F(HttpIntegration, AConnectionTheServerHasClosedServesNoLaterRequest) {
    api.Route("GET", "/closing", FakeResponse{.body = "bye", .closeAfter = true});
    api.Route("GET", "/lookup", FakeResponse::Text(200, "1.2.3.4"));
    api.Route("POST", "/api/Dns", FakeResponse::Text(200, "updated"));
    auto client = MakeClient();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Send(client, Request{"GET", Url("/closing"), {}, {}});
        for (int i = 0; i < 2; ++i) {
            auto task = client->SendAsync(
                Request{"POST", Url("/api/Dns"), {{"Content-Type", "application/json"}}, "{}"}, {});
            auto error = ErrorOf(task);
            ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
            EXPECT_EQ(Send(client, Request{"GET", Url("/lookup"), {}, {}}).body, "1.2.3.4");
        }
    }
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 15u);
    for (std::size_t i = 0; i < requests.size(); i += 5) {
        // One request on the closed connection, then four on the next one, each sent once.
        EXPECT_EQ(requests[i].path, "/closing");
        EXPECT_NE(requests[i + 1].connection, requests[i].connection);
        for (std::size_t j = i + 2; j < i + 5; ++j) {
            EXPECT_EQ(requests[j].connection, requests[i + 1].connection);
        }
    }
    EXPECT_EQ(api.ConnectionCount(), 4);  // the first, and one after each close
}

// Each hop of a redirect chain is requested from the continuation of the hop before it, which may
// run on the transport's own thread; when the server has closed the connection meanwhile, the
// next hop needs a handshake, and the trust store is made ready for it off that thread.
TEST(HttpTransport, EveryHopAgainstAServerThatClosesAfterEachAnswerGetsATrustedConnection) {
    TestSupport::FakeDnsApi closing({.closeEveryAnswer = true});
    TestSupport::RedirectChainOptions chain;
    chain.path = "/hop";
    chain.count = 3;
    chain.final = FakeResponse::Text(200, "arrived");
    closing.RedirectChain(chain);
    auto environment = [&closing](const std::string& name) -> std::optional<std::string> {
        return name == "SSL_CERT_FILE" ? std::optional(closing.CaFile()) : std::nullopt;
    };
    auto client = Http::CreateClient(Http::ClientOptions{.environment = environment});
    auto task = client->SendAsync(Request{"GET", closing.BaseAddress() + "/hop", {}, {}}, {});
    auto error = ErrorOf(task);
    ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    EXPECT_EQ(task.Get().body, "arrived");
    EXPECT_EQ(closing.Requests().size(), 4u);
    EXPECT_EQ(closing.HandshakeCount(), 4);
}

// An answer may go on with its waiter on the transport's own thread, and the last reference to
// the client may go there, in the continuation of the client's own request: the transport then
// ends without waiting for that thread from that thread.
TEST_F(HttpIntegration, AClientReleasedInTheContinuationOfItsOwnRequestEndsCleanly) {
    api.Route("GET", "/a", FakeResponse::Text(200, "a"));
    auto fetch = [](std::shared_ptr<Http::Client> client,
                    std::string url) -> Async::Task<std::string> {
        Request request{"GET", std::move(url), {}, {}};
        Http::Response response = co_await client->SendAsync(std::move(request), {});
        client.reset();
        co_return response.body;
    };
    for (int i = 0; i < 3; ++i) {
        auto client = MakeClient();
        std::string url = Url("/a");
        auto task = fetch(std::move(client), std::move(url));
        EXPECT_EQ(task.Get(), "a");
    }
}

// One transfer serves request after request; each goes with its own method, body and headers,
// and nothing of the one before it.
TEST_F(HttpIntegration, EachRequestOfAReusedTransferIsSentAsItsOwn) {
    api.Route("*", "/m", FakeResponse::Text(200, "answer"));
    auto client = MakeClient();
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string answer;
    };
    const Case cases[] = {
        {"HEAD", std::nullopt, ""},         {"GET", std::nullopt, "answer"},
        {"POST", "{\"a\":1}", "answer"},    {"GET", std::nullopt, "answer"},
        {"DELETE", std::nullopt, "answer"}, {"PUT", "put body", "answer"},
        {"HEAD", std::nullopt, ""},         {"POST", "", "answer"},
        {"GET", std::nullopt, "answer"},
    };
    for (const auto& c : cases) {
        std::vector<Http::Header> headers;
        if (c.body) {
            headers.push_back({"Content-Type", "text/plain"});
        }
        EXPECT_EQ(Send(client, Request{c.method, Url("/m"), headers, c.body}).body, c.answer)
            << c.method;
    }
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].method + " " + std::to_string(i));
        EXPECT_EQ(requests[i].method, cases[i].method);
        EXPECT_EQ(requests[i].body, cases[i].body.value_or(""));
        EXPECT_EQ(requests[i].Header("Content-Length").has_value(), cases[i].body.has_value());
        EXPECT_EQ(requests[i].Header("Content-Type").has_value(), cases[i].body.has_value());
        EXPECT_EQ(requests[i].connection, requests[0].connection);
    }
}

TEST_F(HttpIntegration, AStopWhileTheAnswerIsAwaitedEndsTheRequestAtOnce) {
    FakeResponse slow;
    slow.delaySeconds = 60;
    api.Route("POST", "/api/Dns", slow);
    std::stop_source stop;
    auto task =
        MakeClient()->SendAsync(Request{"POST", Url("/api/Dns"), {}, "{}"}, stop.get_token());
    api.WaitForRequests(1);
    EXPECT_FALSE(task.IsCompleted());
    stop.request_stop();
    ASSERT_TRUE(task.Wait(20s));  // far less than the server's delay
    EXPECT_TRUE(task.IsCanceled());
    EXPECT_EQ(MessageOf(task.Error()), "The operation was canceled.");
    EXPECT_FALSE(Is<Async::TaskCanceledError>(task.Error()));
}

TEST_F(HttpIntegration, AStopWhileTheBodyArrivesEndsTheRequestAtOnce) {
    FakeResponse stalled = FakeResponse::Text(200, std::string(100, 'x'));
    stalled.pauseAfterBytes = 10;
    stalled.pauseSeconds = 60;
    api.Route("GET", "/stall", stalled);
    std::stop_source stop;
    auto task = MakeClient()->SendAsync(Request{"GET", Url("/stall"), {}, {}}, stop.get_token());
    api.WaitForRequests(1);
    stop.request_stop();
    ASSERT_TRUE(task.Wait(20s));
    EXPECT_EQ(MessageOf(task.Error()), "The operation was canceled.");
}

TEST_F(HttpIntegration, AnAlreadyStoppedTokenSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto task =
        MakeClient()->SendAsync(Request{"POST", Url("/api/Dns"), {}, "{}"}, stop.get_token());
    ASSERT_TRUE(task.IsCompleted());
    EXPECT_EQ(MessageOf(task.Error()), "A task was canceled.");
    EXPECT_EQ(api.Stats().requests, 0u);
    EXPECT_EQ(api.ConnectionCount(), 0);
}

// A socket that accepts connections in the kernel's backlog but never answers: a TLS handshake
// with it never ends, so the request never gets to go out.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open a listening socket");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(HttpIntegration, AStopWhileWaitingForTheConnectionIsATaskCancellation) {
    SilentListener silent;
    std::stop_source stop;
    auto task = MakeClient()->SendAsync(
        Request{"GET", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/", {}, {}},
        stop.get_token());
    std::this_thread::sleep_for(100ms);  // let the connection get to its handshake
    EXPECT_FALSE(task.IsCompleted());
    stop.request_stop();
    ASSERT_TRUE(task.Wait(20s));
    EXPECT_TRUE(Is<Async::TaskCanceledError>(task.Error()));
    EXPECT_EQ(MessageOf(task.Error()), "A task was canceled.");
}

// A GET of the given address with a time-out of half a second: it must fail with the time-out.
void ExpectTimeOut(const std::shared_ptr<Http::Client>& client, const std::string& url) {
    auto task = client->SendAsync(Request{"GET", url, {}, {}}, {});
    ASSERT_TRUE(task.Wait(20s));
    auto error = task.Error();
    EXPECT_TRUE(Is<Http::RequestTimeoutError>(error)) << MessageOf(error);
    EXPECT_TRUE(task.IsCanceled());
    EXPECT_EQ(MessageOf(error),
              "The request was canceled due to the configured time-out of 0.5 seconds elapsing.");
    EXPECT_EQ(NestedMessageOf(error), "The operation has timed out.");
}

TEST_F(HttpIntegration, TheTimeOutEndsABodyThatStalls) {
    FakeResponse stalled = FakeResponse::Text(200, std::string(100, 'x'));
    stalled.pauseAfterBytes = 10;
    stalled.pauseSeconds = 60;
    api.Route("GET", "/stall", stalled);
    ExpectTimeOut(MakeClient({.timeout = 500ms}), Url("/stall"));
}

// The time-out covers the request as a whole: every hop of a redirect chain comes within it,
// but together they do not.
TEST_F(HttpIntegration, TheTimeOutCoversAllHopsOfARedirectChain) {
    auto late = [](FakeResponse answer) {
        answer.delaySeconds = 0.3;
        return answer;
    };
    api.Route("GET", "/one", late(FakeResponse{.status = 302, .headers = {{"Location", "/two"}}}));
    api.Route("GET", "/two", late(FakeResponse{.status = 302, .headers = {{"Location", "/3"}}}));
    api.Route("GET", "/3", late(FakeResponse::Text(200, "late")));
    ExpectTimeOut(MakeClient({.timeout = 500ms}), Url("/one"));
}

TEST_F(HttpIntegration, TheTimeOutEndsAHandshakeThatNeverEnds) {
    SilentListener silent;
    ExpectTimeOut(MakeClient({.timeout = 500ms}),
                  "https://127.0.0.1:" + std::to_string(silent.Port()) + "/");
}

TEST_F(HttpIntegration, AnUntrustedOrMisnamedCertificateFails) {
    for (auto kind : {TestSupport::ListenerKind::Untrusted, TestSupport::ListenerKind::WrongHost}) {
        std::string base = api.Listen(kind);
        auto task = MakeClient()->SendAsync(Request{"GET", base + "/", {}, {}}, {});
        auto error = ErrorOf(task);
        ASSERT_TRUE(Is<Http::HttpRequestError>(error)) << MessageOf(error);
        EXPECT_EQ(MessageOf(error).rfind("The TLS connection to 127.0.0.1:", 0), 0u)
            << MessageOf(error);
        EXPECT_NE(NestedMessageOf(error), "");
    }
    // Without SSL_CERT_FILE the test CA itself is not trusted either.
    auto task =
        MakeClient({}, {{"SSL_CERT_FILE", ""}})->SendAsync(Request{"GET", Url("/"), {}, {}}, {});
    EXPECT_TRUE(Is<Http::HttpRequestError>(ErrorOf(task)));
    EXPECT_EQ(api.Stats().requests, 0u);
}

// The store that the first handshake loaded serves the later ones, and what it does not hold is
// still refused: a self-signed certificate, and one of the trusted CA for another name.
TEST_F(HttpIntegration, ACertificateIsStillRefusedOnceTheStoreIsShared) {
    api.Route("GET", "/", FakeResponse::Text(200, "trusted"));
    auto client = MakeClient();
    EXPECT_EQ(Send(client, Request{"GET", Url("/"), {}, {}}).body, "trusted");
    for (auto kind : {TestSupport::ListenerKind::Untrusted, TestSupport::ListenerKind::WrongHost}) {
        std::string base = api.Listen(kind);
        auto error = ErrorOf(client->SendAsync(Request{"GET", base + "/", {}, {}}, {}));
        ASSERT_TRUE(Is<Http::HttpRequestError>(error)) << MessageOf(error);
        EXPECT_EQ(MessageOf(error).rfind("The TLS connection to 127.0.0.1:", 0), 0u)
            << MessageOf(error);
    }
    EXPECT_EQ(api.Stats().requests, 1u);
    EXPECT_EQ(Send(client, Request{"GET", Url("/"), {}, {}}).body, "trusted");
}

// Every request needs a new connection here (the server closes each one after its answer), so
// each one shows which certificates the store holds at that moment.
class TrustStoreReload : public testing::Test {
protected:
    std::shared_ptr<Http::Client> MakeClient(std::chrono::milliseconds recheckInterval) {
        Http::TransportOptions options;
        options.trustStoreRecheckInterval = recheckInterval;
        options.environment = [this](const std::string& name) -> std::optional<std::string> {
            if (name == "SSL_CERT_FILE") {
                return caFile;
            }
            if (name == "SSL_CERT_DIR") {
                return folder.WithSeparator();  // empty: only the file counts
            }
            return std::nullopt;
        };
        Http::ClientOptions clientOptions;
        clientOptions.transport = Http::CreatePlatformTransport(options);
        clientOptions.environment = options.environment;
        return Http::CreateClient(clientOptions);
    }

    std::exception_ptr Get(const std::shared_ptr<Http::Client>& client) {
        return ErrorOf(client->SendAsync(Request{"GET", api.BaseAddress() + "/", {}, {}}, {}));
    }

    static std::string Pem(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // What the openssl command writes for these arguments; its errors go to the test's log.
    static std::string Openssl(const std::string& arguments) {
        std::string output;
        if (FILE* pipe = popen(("openssl " + arguments + " </dev/null").c_str(), "r")) {
            char buffer[4096];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
                output.append(buffer, got);
            }
            pclose(pipe);
        }
        return output;
    }

    // Replaces the file by renaming a new one over it, as package tools do.
    void Replace(const std::string& content) {
        files.Write("new.pem", content);
        std::filesystem::rename(files.File("new.pem"), caFile);
    }

    void SetUp() override {
        api.Route("GET", "/", FakeResponse::Text(200, "trusted"));
        api.Listen(TestSupport::ListenerKind::Untrusted);  // makes its self-signed certificate
        testCa = Pem(api.CaFile());
        otherCertificate = Pem(api.CertDir() + "/untrusted.pem");
        ASSERT_FALSE(testCa.empty());
        ASSERT_FALSE(otherCertificate.empty());
    }

    TestSupport::FakeDnsApi api{{.closeEveryAnswer = true}};
    TestSupport::TempDir folder;
    TestSupport::TempDir files;
    std::string caFile = files.File("trusted.pem");
    std::string testCa;
    std::string otherCertificate;
};

TEST_F(TrustStoreReload, ACaAddedToTheFileIsTrustedAndOneRemovedNoLonger) {
    auto client = MakeClient(std::chrono::milliseconds(0));  // look at the file every time
    // Missing: TLS fails, naming the file.
    auto error = Get(client);
    ASSERT_TRUE(Is<Http::HttpRequestError>(error));
    EXPECT_EQ(MessageOf(error).rfind("The TLS connection to 127.0.0.1:", 0), 0u)
        << MessageOf(error);
    EXPECT_NE(NestedMessageOf(error).find(caFile), std::string::npos) << NestedMessageOf(error);

    Replace(otherCertificate);
    EXPECT_TRUE(Is<Http::HttpRequestError>(Get(client)));

    // Appended in place.
    std::ofstream(caFile, std::ios::binary | std::ios::app) << testCa;
    error = Get(client);
    EXPECT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);

    Replace(otherCertificate);
    EXPECT_TRUE(Is<Http::HttpRequestError>(Get(client)));
    EXPECT_EQ(api.Stats().requests, 1u);
}

// Until the recheck interval has passed, a changed file is not read again: the store is not
// parsed at every handshake.
TEST_F(TrustStoreReload, TheFileIsNotReadAgainWithinTheRecheckInterval) {
    Replace(testCa);
    auto client = MakeClient(std::chrono::hours(1));
    auto error = Get(client);
    EXPECT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    Replace(otherCertificate);
    error = Get(client);
    EXPECT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    EXPECT_EQ(api.Stats().handshakes, 2);
}

// Each new connection resumes the TLS session of the one before, which skips the check of the
// certificate; a changed CA file still counts at the next connection, as without sessions.
TEST_F(TrustStoreReload, AChangedCaFileCountsForResumedSessionsToo) {
    Replace(testCa);
    auto client = MakeClient(std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i) {
        auto error = Get(client);
        ASSERT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    }
    int resumed = api.Stats().resumedHandshakes;
    ASSERT_GE(resumed, 1);  // sessions are resumed at all

    Replace(otherCertificate);
    auto error = Get(client);
    ASSERT_TRUE(Is<Http::HttpRequestError>(error));
    EXPECT_EQ(MessageOf(error).rfind("The TLS connection to 127.0.0.1:", 0), 0u)
        << MessageOf(error);

    // Trusted again: a full handshake first, then sessions of that one.
    Replace(testCa);
    error = Get(client);
    EXPECT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    EXPECT_EQ(api.Stats().resumedHandshakes, resumed);
    error = Get(client);
    EXPECT_FALSE(error) << MessageOf(error) << " " << NestedMessageOf(error);
    EXPECT_EQ(api.Stats().resumedHandshakes, resumed + 1);
    EXPECT_EQ(api.Stats().requests, 5u);
}

// The CA file's certificates in the forms that its readers know, each case trusting the test CA
// or not; what does not decode, or a file without a certificate, fails the whole file.
TEST_F(TrustStoreReload, TheCaFileIsReadAsOpenSslReadsIt) {
    std::string caPath = api.CaFile();
    std::string name = Openssl("x509 -in '" + caPath + "' -noout -subject -nameopt compat");
    ASSERT_EQ(name.rfind("subject=", 0), 0u) << name;
    name = name.substr(8, name.find('\n') - 8);
    // A CA of the same name that signed nothing here, before the one that did.
    std::string key = files.File("same.key");
    std::string sameName =
        Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                key + "' -days 30 -subj '" + name + "'");
    std::string allowing = Openssl("x509 -in '" + caPath + "' -trustout -addtrust serverAuth");
    std::string rejecting = Openssl("x509 -in '" + caPath + "' -trustout -addreject serverAuth");
    for (const auto* made : {&sameName, &allowing, &rejecting}) {
        ASSERT_NE(made->find("-----BEGIN"), std::string::npos) << *made;
    }
    std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::string content;
        bool trusted;
        bool readable;
    };
    const Case cases[] = {
        {"another CA of the same name first", sameName + testCa, true, true},
        {"trust settings that allow servers", allowing, true, true},
        {"trust settings that reject servers", rejecting, false, true},
        {"a certificate that does not decode", testCa + broken, false, false},
        {"no certificate", "no certificate here\n", false, false},
    };
    auto client = MakeClient(std::chrono::milliseconds(0));
    for (const auto& c : cases) {
        Replace(c.content);
        auto error = Get(client);
        if (c.trusted) {
            EXPECT_FALSE(error) << c.what << ": " << MessageOf(error) << " "
                                << NestedMessageOf(error);
            continue;
        }
        ASSERT_TRUE(Is<Http::HttpRequestError>(error)) << c.what;
        bool namesFile = NestedMessageOf(error).find(caFile) != std::string::npos;
        EXPECT_EQ(namesFile, !c.readable) << c.what << ": " << NestedMessageOf(error);
    }
}

TEST_F(HttpIntegration, FollowsFiftyRedirectsAndReturnsTheFiftyFirst) {
    TestSupport::RedirectChainOptions fifty;
    fifty.path = "/fifty";
    fifty.count = 50;
    fifty.location = TestSupport::RedirectLocation::Relative;
    fifty.final = FakeResponse::Text(200, "arrived");
    api.RedirectChain(fifty);
    auto client = MakeClient();
    auto arrived = Send(client, Request{"GET", Url("/fifty"), {}, {}});
    EXPECT_EQ(arrived.status, 200);
    EXPECT_EQ(arrived.body, "arrived");
    EXPECT_EQ(api.Requests().size(), 51u);

    api.Clear();
    TestSupport::RedirectChainOptions tooMany;
    tooMany.path = "/too-many";
    tooMany.count = 51;
    tooMany.location = TestSupport::RedirectLocation::Absolute;
    tooMany.final = FakeResponse::Text(200, "never");
    auto chain = api.RedirectChain(tooMany);
    auto stopped = Send(client, Request{"GET", Url("/too-many"), {}, {}});
    EXPECT_EQ(stopped.status, 302);
    EXPECT_EQ(stopped.FindHeader("Location"), chain.locations.back());
    EXPECT_EQ(api.Requests().size(), 51u);
}

// Each hop is an exchange of its own: a 307 sends the POST again, body and all, which is no
// repetition of the same exchange.
TEST_F(HttpIntegration, APostRedirectedBy302ArrivesAsAGetWithoutBodyAndBy307AsItWas) {
    const std::string body = "{\"a\":1}";
    for (int status : {302, 307}) {
        SCOPED_TRACE(status);
        api.Clear();
        api.Route("POST", "/api/Dns",
                  FakeResponse{.status = status, .headers = {{"Location", "/moved"}}});
        api.Route("*", "/moved", FakeResponse::Text(200, "moved"));
        auto response =
            Send(MakeClient(),
                 Request{"POST", Url("/api/Dns"), {{"Content-Type", "application/json"}}, body});
        EXPECT_EQ(response.body, "moved");
        auto requests = api.Requests();
        ASSERT_EQ(requests.size(), 2u);
        if (status == 302) {
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_EQ(requests[1].body, "");
            EXPECT_EQ(HeaderNames(requests[1]), std::set<std::string>{"host"});
        } else {
            EXPECT_EQ(requests[1].method, "POST");
            EXPECT_EQ(requests[1].body, body);
            EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
        }
    }
}

TEST_F(HttpIntegration, ARedirectFromHttpsToHttpIsTheAnswer) {
    std::string plain = api.Listen(TestSupport::ListenerKind::Plain);
    api.Route("GET", "/down", FakeResponse{.status = 301, .headers = {{"Location", plain + "/x"}}});
    auto response = Send(MakeClient(), Request{"GET", Url("/down"), {}, {}});
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(api.Requests().size(), 1u);
}

TEST_F(HttpIntegration, AnAnnouncedBodyOverTheLimitFailsBeforeItIsRead) {
    FakeResponse huge;
    huge.announcedLength = "2147483648";
    huge.body = "short";
    api.Route("GET", "/huge", huge);
    auto error = ErrorOf(MakeClient()->SendAsync(Request{"GET", Url("/huge"), {}, {}}, {}));
    EXPECT_TRUE(Is<Http::ResponseBodyTooLargeError>(error));
    EXPECT_EQ(MessageOf(error),
              "Cannot write more bytes to the buffer than the configured maximum buffer size: "
              "2147483647.");
}

TEST_F(HttpIntegration, ABodyOverAnInjectedLimitFails) {
    api.Route("GET", "/big", FakeResponse::Text(200, std::string(5000, 'b')));
    FakeResponse unannounced = FakeResponse::Text(200, std::string(5000, 'b'));
    unannounced.omitContentLength = true;
    api.Route("GET", "/big-unannounced", unannounced);
    Http::ClientOptions options;
    options.maxResponseBodyBytes = 4096;
    auto client = MakeClient(options);
    for (const char* path : {"/big", "/big-unannounced"}) {
        SCOPED_TRACE(path);
        auto error = ErrorOf(client->SendAsync(Request{"GET", Url(path), {}, {}}, {}));
        EXPECT_EQ(
            MessageOf(error),
            "Cannot write more bytes to the buffer than the configured maximum buffer size: 4096.");
    }
}

TEST_F(HttpIntegration, ALargeBodyArrivesWhole) {
    std::string body(3 * 1024 * 1024 + 7, '\0');
    std::mt19937 random(7);
    for (char& c : body) {
        c = static_cast<char>(random() & 0xFF);
    }
    FakeResponse answer;
    answer.body = body;
    answer.contentType = "application/octet-stream";
    api.Route("GET", "/large", answer);
    EXPECT_EQ(Send(MakeClient(), Request{"GET", Url("/large"), {}, {}}).body, body);
}

TEST_F(HttpIntegration, HeadersOverSixtyFourKibibytesFail) {
    FakeResponse crowded;
    for (int i = 0; i < 70; ++i) {
        crowded.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    }
    api.Route("GET", "/crowded", crowded);
    auto error = ErrorOf(MakeClient()->SendAsync(Request{"GET", Url("/crowded"), {}, {}}, {}));
    EXPECT_TRUE(Is<Http::HttpRequestError>(error));
    EXPECT_EQ(MessageOf(error),
              "The HTTP response headers length exceeded the set limit of 65536 bytes.");
}

TEST_F(HttpIntegration, BrokenAnswersFailWithARequestError) {
    FakeResponse garbage;
    garbage.raw = "this is not HTTP\r\n\r\n";
    api.Route("GET", "/garbage", garbage);
    FakeResponse cut = FakeResponse::Text(200, "only part");
    cut.announcedLength = "100";
    api.Route("GET", "/cut", cut);
    FakeResponse silent;
    silent.raw = "";
    api.Route("GET", "/nothing", silent);
    auto client = MakeClient();
    for (const char* path : {"/garbage", "/cut", "/nothing"}) {
        SCOPED_TRACE(path);
        auto error = ErrorOf(client->SendAsync(Request{"GET", Url(path), {}, {}}, {}));
        EXPECT_TRUE(Is<Http::HttpRequestError>(error)) << MessageOf(error);
        EXPECT_NE(NestedMessageOf(error), "") << MessageOf(error);
    }
}

TEST_F(HttpIntegration, AnAnswerWhoseLengthIsInDoubtIsMalformed) {
    FakeResponse twoLengths = FakeResponse::Text(200, "hello world");
    twoLengths.headers = {{"Content-Length", "3"}, {"Content-Length", "11"}};
    api.Route("GET", "/two-lengths", twoLengths);
    FakeResponse lengthAndChunks;
    lengthAndChunks.raw =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "b\r\nhello world\r\n0\r\n\r\n";
    api.Route("GET", "/length-and-chunks", lengthAndChunks);
    api.Route("GET", "/fine", FakeResponse::Text(200, "fine"));
    auto client = MakeClient();
    const std::pair<const char*, const char*> cases[] = {
        {"/two-lengths", "the answer's Content-Length values differ"},
        {"/length-and-chunks", "the answer has both Content-Length and Transfer-Encoding"},
    };
    for (const auto& [path, detail] : cases) {
        SCOPED_TRACE(path);
        auto error = ErrorOf(client->SendAsync(Request{"GET", Url(path), {}, {}}, {}));
        ASSERT_TRUE(error) << "accepted";
        EXPECT_TRUE(Is<Http::HttpRequestError>(error));
        EXPECT_EQ(MessageOf(error),
                  std::string("The server returned an invalid or unrecognized response: ") +
                      detail + ".");
        // Nothing of that answer is left to be taken for the next one.
        EXPECT_EQ(Send(client, Request{"GET", Url("/fine"), {}, {}}).body, "fine");
    }
}

TEST_F(HttpIntegration, AnAddressTooLongForTheTransportIsRefusedBeforeSending) {
    auto client = MakeClient();
    for (std::size_t length : {10'000'000, 2'000'000, 131'000}) {
        SCOPED_TRACE(length);
        std::string url = Url("/api/Dns/" + std::string(length, 'a'));
        auto error = ErrorOf(client->SendAsync(Request{"GET", url, {}, {}}, {}));
        ASSERT_TRUE(error);
        EXPECT_TRUE(Is<Http::HttpRequestError>(error));
        EXPECT_EQ(MessageOf(error),
                  "The address is too long for the HTTP transport: the request would take " +
                      std::to_string(url.size() + 3 + 15 + 64) +
                      " bytes before its body, and at most 131072 can be sent.");
    }
    EXPECT_EQ(api.ConnectionCount(), 0);
    // Well below the limit the request goes out, long as it is.
    std::string path = "/api/Dns/" + std::string(130'000, 'a');
    EXPECT_EQ(Send(client, Request{"GET", Url(path), {}, {}}).status, 404);
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, path);
}

TEST_F(HttpIntegration, AnUnknownHostFailsWithARequestError) {
    auto error = ErrorOf(
        MakeClient()->SendAsync(Request{"GET", "https://no-such-host.invalid/", {}, {}}, {}));
    EXPECT_TRUE(Is<Http::HttpRequestError>(error));
    EXPECT_EQ(MessageOf(error),
              "The name of the host 'no-such-host.invalid' could not be resolved.");
}

TEST_F(HttpIntegration, GoesThroughTheProxyThatTheEnvironmentNames) {
    std::string proxy = api.Listen(TestSupport::ListenerKind::Plain);
    api.Route("GET", "/via-proxy", FakeResponse::Text(200, "tunnelled"));
    auto client = MakeClient({}, {{"HTTPS_PROXY", proxy}});
    EXPECT_EQ(Send(client, Request{"GET", Url("/via-proxy"), {}, {}}).body, "tunnelled");
    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].path, "127.0.0.1:" + std::to_string(api.Port()));
    EXPECT_EQ(requests[1].path, "/via-proxy");

    // NO_PROXY sends the same request directly.
    api.Clear();
    api.Route("GET", "/via-proxy", FakeResponse::Text(200, "direct"));
    auto direct = MakeClient({}, {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}});
    EXPECT_EQ(Send(direct, Request{"GET", Url("/via-proxy"), {}, {}}).body, "direct");
    ASSERT_EQ(api.Requests().size(), 1u);
}

// With a proxy that nobody answers at, only a bypass entry lets a request through.
TEST_F(HttpIntegration, OddNoProxyEntriesLeaveTheOthersWorking) {
    const std::string odd[] = {
        "[::1]:99999999999",
        "[]",
        "[::1",
        ":80",
        "*.",
        ".",
        "   ",
        std::string(10000, 'x'),
        "x:" + std::string(9998, '9'),
    };
    api.Route("GET", "/bypassed", FakeResponse::Text(200, "direct"));
    const std::string url = "https://localhost:" + std::to_string(api.Port()) + "/bypassed";
    for (const auto& entry : odd) {
        SCOPED_TRACE(entry.substr(0, 40));
        auto client = MakeClient(
            {}, {{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "localhost," + entry}});
        for (int pass = 0; pass < 2; ++pass) {
            auto task = client->SendAsync(Request{"GET", url, {}, {}}, {});
            ASSERT_FALSE(ErrorOf(task)) << MessageOf(task.Error());
            EXPECT_EQ(task.Get().body, "direct");
        }
    }
    EXPECT_EQ(api.Requests().size(), 2 * std::size(odd));
}

TEST_F(HttpIntegration, TrustsTheFileThatSslCertFileNamesInTheProcessEnvironment) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        if (std::getenv(name) != nullptr) {
            GTEST_SKIP() << name << " is set in this environment";
        }
    }
    setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);
    api.Route("GET", "/env", FakeResponse::Text(200, "trusted"));
    auto client = Http::CreateClient();  // the process environment, read at the first send
    auto response = client->SendAsync(Request{"GET", Url("/env"), {}, {}}, {}).Get();
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(response.body, "trusted");
}

// Requests stopped at random moments from another thread: each ends exactly once, either with
// its answer or as cancelled, and the client stays usable.
TEST_F(HttpIntegration, StopsAtRandomMomentsEndEveryRequestOnce) {
    FakeResponse slowish = FakeResponse::Text(200, std::string(2000, 's'));
    slowish.pauseAfterBytes = 1000;
    slowish.pauseSeconds = 0.01;
    api.Route("GET", "/slowish", slowish);
    auto client = MakeClient();
    std::mt19937 random(42);
    std::uniform_int_distribution<int> micros(0, 30000);
    int answered = 0;
    int cancelled = 0;
    for (int i = 0; i < 60; ++i) {
        std::stop_source stop;
        auto task = client->SendAsync(Request{"GET", Url("/slowish"), {}, {}}, stop.get_token());
        std::thread stopper([&stop, delay = micros(random)] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            stop.request_stop();
        });
        ASSERT_TRUE(task.Wait(20s));
        stopper.join();
        if (task.IsFaulted()) {
            ASSERT_TRUE(task.IsCanceled()) << MessageOf(task.Error());
            ++cancelled;
        } else {
            EXPECT_EQ(task.Get().body.size(), 2000u);
            ++answered;
        }
    }
    EXPECT_EQ(answered + cancelled, 60);
    EXPECT_EQ(Send(client, Request{"GET", Url("/slowish"), {}, {}}).body.size(), 2000u);
}

}  // namespace
