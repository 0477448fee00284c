/*
 * Runs a client from Http::CreateClient against a fake transport and checks what it does between
 * the caller's request and the wire: redirects, headers, proxy choice, cookies, time-outs and
 * stops. A test scripts answers by address with Answer or by handler with Otherwise, sends through
 * MakeClient, and then reads the recorded requests back. MakeClient passes on whichever transport
 * the fixture holds at that moment, so a loop that needs a clean record replaces the transport
 * first and makes its client afterwards. Cookies and the proxy choice belong to one client, so
 * tests about them keep a single client across several sends.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "FakeTransport.h"
#include "TestHelpers.h"
#include "http/Client.h"

namespace {

using namespace std::chrono_literals;
using namespace HttpTests;
using Http::Header;
using Http::Request;
using Http::Response;

// Gives the value of the first header with this name, ignoring case, so a second header of the
// same name would go unnoticed. An absent header gives nullopt, which differs from a header with
// an empty value.
std::optional<std::string> HeaderOf(const Http::WireRequest& request, std::string_view name) {
    for (const auto& header : request.headers) {
        if (Http::EqualsIgnoreCase(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so requests recorded by one test do not count in
// another.
class ClientPolicy : public testing::Test {
protected:
    // Takes the options by value, so a test can reuse its own copy. The transport in them is
    // overwritten with the fixture's.
    std::shared_ptr<Http::Client> MakeClient(Http::ClientOptions options = {}) {
        options.transport = transport;
        // A test that sets no environment gets one in which each variable is unset. Without it,
        // proxy variables on the machine running the tests could change the routes.
        if (!options.environment) {
            options.environment = [](const std::string&) { return std::optional<std::string>(); };
        }
        return Http::CreateClient(std::move(options));
    }

    // Waits for the answer, so it suits tests that expect one. Tests that expect a failure keep
    // the task and look at its error instead.
    Response Get(const std::shared_ptr<Http::Client>& client, const std::string& url) {
        return client->SendAsync(Request{"GET", url, {}, std::nullopt}, {}).Get();
    }

    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

// ---- redirects -------------------------------------------------------------------------------

struct RedirectCase {
    int status;
    const char* method;
    // The method expected on the second request, after the redirect.
    const char* nextMethod;
    bool keepsBody;  // and the content headers
};

TEST_F(ClientPolicy, RedirectsChangeOrKeepTheMethodByStatus) {
    // 300, 301 and 302 turn only POST into GET, 303 turns everything here but HEAD into GET, and
    // 307 and 308 keep the method. The body follows the method: PUT with 302 stays PUT and keeps
    // it, while POST with 302 becomes GET and loses it. Rows for GET and HEAD say false because
    // they had no body to begin with.
    const RedirectCase cases[] = {
        {300, "GET", "GET", false},   {300, "HEAD", "HEAD", false},  {300, "POST", "GET", false},
        {300, "PUT", "PUT", true},    {301, "GET", "GET", false},    {301, "HEAD", "HEAD", false},
        {301, "POST", "GET", false},  {301, "PUT", "PUT", true},     {302, "GET", "GET", false},
        {302, "HEAD", "HEAD", false}, {302, "POST", "GET", false},   {302, "PUT", "PUT", true},
        {303, "GET", "GET", false},   {303, "HEAD", "HEAD", false},  {303, "POST", "GET", false},
        {303, "PUT", "GET", false},   {303, "DELETE", "GET", false}, {307, "GET", "GET", false},
        {307, "HEAD", "HEAD", false}, {307, "POST", "POST", true},   {307, "PUT", "PUT", true},
        {308, "GET", "GET", false},   {308, "HEAD", "HEAD", false},  {308, "POST", "POST", true},
        {308, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        // A new transport for each row, so that the count of two requests below belongs to this
        // row alone.
        transport = std::make_shared<FakeTransport>();
        transport->Answer("https://api.test/start", Redirect(c.status, "/next"));
        transport->Answer("https://api.test/next", MakeResponse(200, {}, "done"));
        // DELETE is sent without a body, so its row checks only the change of method.
        bool withBody = std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT";
        Request request{c.method, "https://api.test/start", {{"X-Custom", "kept"}}, std::nullopt};
        if (withBody) {
            request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
            request.body = "{\"name\":\"host\"}";
        }
        auto response = MakeClient()->SendAsync(request, {}).Get();
        EXPECT_EQ(response.status, 200);
        auto requests = transport->Requests();
        // Must stop the test on failure, because requests[1] is read next and would be out of
        // range if the redirect was not followed.
        ASSERT_EQ(requests.size(), 2u);
        const auto& next = requests[1];
        EXPECT_EQ(next.method, c.nextMethod);
        EXPECT_EQ(next.url.ToString(), "https://api.test/next");
        // Headers that do not describe the body survive the redirect even when the body is
        // dropped.
        EXPECT_EQ(HeaderOf(next, "X-Custom"), "kept");
        if (c.keepsBody) {
            EXPECT_EQ(next.body, request.body);
            EXPECT_EQ(HeaderOf(next, "Content-Type"), "application/json; charset=utf-8");
        } else {
            EXPECT_FALSE(next.body.has_value());
            EXPECT_FALSE(HeaderOf(next, "Content-Type").has_value());
        }
    }
}

TEST_F(ClientPolicy, OtherStatusesAndRedirectsWithoutAUsableLocationAreTheAnswer) {
    // Three reasons not to follow: a status that is not a followed redirect (201, 304, 305, 306,
    // 309), a Location that is missing or blank, and a Location that is not a usable http or https
    // address. In each case the caller gets the answer itself and not an error.
    const std::pair<Response, int> cases[] = {
        {Redirect(304, "/next"), 304},
        {Redirect(305, "/next"), 305},
        {Redirect(306, "/next"), 306},
        {Redirect(309, "/next"), 309},
        {Redirect(201, "/next"), 201},
        {MakeResponse(302), 302},
        {Redirect(302, ""), 302},
        {Redirect(302, "  "), 302},
        {Redirect(301, "ftp://api.test/file"), 301},
        {Redirect(301, "https://[broken/"), 301},
    };
    for (const auto& [answer, status] : cases) {
        SCOPED_TRACE(status);
        transport = std::make_shared<FakeTransport>();
        transport->Answer("https://api.test/start", answer);
        // Scripted although it should never be asked for: a client that did follow would get 200
        // here, and both checks below would show it.
        transport->Answer("https://api.test/next", MakeResponse(200));
        auto response = Get(MakeClient(), "https://api.test/start");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(transport->Requests().size(), 1u);
    }
}

TEST_F(ClientPolicy, FollowsFiftyRedirectsAndReturnsTheFiftyFirst) {
    // /r/N redirects to /r/N+1, except the target of the shorter chain.
    transport->Otherwise([](const Http::WireRequest& request, std::stop_token) {
        // Drops the three characters of "/r/", so "/r/12" gives 12.
        int n = std::stoi(request.url.path.substr(3));
        // The shorter chain ends at /r/50, which is reached after exactly fifty redirects and so
        // is still within the limit.
        if (request.url.query == "end=50" && n == 50) {
            return Immediately(MakeResponse(200, {}, "end of chain"));
        }
        // A Location with a path but no query would lose the query of the request, so the handler
        // repeats it to keep end=50 alive along the chain.
        std::string query = request.url.hasQuery ? "?" + request.url.query : "";
        return Immediately(Redirect(302, "/r/" + std::to_string(n + 1) + query));
    });
    auto endless = Get(MakeClient(), "https://api.test/r/0");
    // The requests go to /r/0 up to /r/50, which makes 51. The last answer is a redirect to /r/51;
    // it would be the fifty-first to follow, so it is returned as it is, with no error.
    EXPECT_EQ(endless.status, 302);
    EXPECT_EQ(endless.FindHeader("Location"), "/r/51");
    EXPECT_EQ(transport->Requests().size(), 51u);

    auto fifty = Get(MakeClient(), "https://api.test/r/0?end=50");
    EXPECT_EQ(fifty.status, 200);
    EXPECT_EQ(fifty.body, "end of chain");
    // The transport is the same for both chains, so its record adds up: 51 from the first and 51
    // from the second.
    EXPECT_EQ(transport->Requests().size(), 51u + 51u);
}

TEST_F(ClientPolicy, TheRedirectLimitCanBeInjected) {
    transport->Otherwise([](const Http::WireRequest&, std::stop_token) {
        return Immediately(Redirect(307, "/again"));
    });
    Http::ClientOptions options;
    // Zero means that no redirect is followed, so the first 307 is already the answer.
    options.maxRedirects = 0;
    EXPECT_EQ(Get(MakeClient(options), "https://api.test/").status, 307);
    EXPECT_EQ(transport->Requests().size(), 1u);
}

TEST_F(ClientPolicy, NeverFollowsFromHttpsToHttp) {
    // Only the step from https to http is refused, whether or not the host changes, and the 301 is
    // then returned. Going up to https, or staying on the same scheme, is followed even to another
    // host.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"https://api.test/start", "http://api.test/next", 301},
        {"https://api.test/start", "http://other.test/next", 301},
        {"https://api.test/start", "https://other.test/next", 200},
        {"http://api.test/start", "https://api.test/next", 200},
        {"http://api.test/start", "http://other.test/next", 200},
    };
    for (const auto& [from, to, status] : cases) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        transport = std::make_shared<FakeTransport>();
        transport->Answer(from, Redirect(301, to));
        // The target is scripted in the refused rows too, so following by mistake would show up as
        // status 200.
        transport->Answer(to, MakeResponse(200));
        EXPECT_EQ(Get(MakeClient(), from).status, status);
    }
}

TEST_F(ClientPolicy, ResolvesRelativeLocationsAgainstTheRequestUrl) {
    // Each Location is resolved against the address just requested, not the first one. From
    // /a/b/c, "../d?y=2#part" leads to /a/d?y=2, with the fragment left out of the lookup. From
    // there "e" leads to /a/e without the old query, and "//other.test:8443/f" changes host and
    // port but keeps https.
    transport->Answer("https://api.test/a/b/c?x=1", Redirect(302, "../d?y=2#part"));
    transport->Answer("https://api.test/a/d?y=2", Redirect(302, "e"));
    transport->Answer("https://api.test/a/e", Redirect(302, "//other.test:8443/f"));
    transport->Answer("https://other.test:8443/f", MakeResponse(200));
    EXPECT_EQ(Get(MakeClient(), "https://api.test/a/b/c?x=1").status, 200);
    EXPECT_EQ(transport->Requests().size(), 4u);
}

TEST_F(ClientPolicy, DoesNotCarryAuthorizationToARedirectTarget) {
    // 307 keeps the method and the other headers, so the missing Authorization header below comes
    // from a rule of its own and not from a change to GET.
    transport->Answer("https://api.test/start", Redirect(307, "https://elsewhere.test/"));
    transport->Answer("https://elsewhere.test/", MakeResponse(200));
    MakeClient()
        ->SendAsync(Request{"GET", "https://api.test/start", {{"Authorization", "Bearer x"}}, {}},
                    {})
        .Get();
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(HeaderOf(requests[0], "Authorization"), "Bearer x");
    EXPECT_FALSE(HeaderOf(requests[1], "Authorization").has_value());
}

// ---- what goes on the wire -------------------------------------------------------------------

TEST_F(ClientPolicy, SendsOnlyTheCallersHeadersAndLeavesComputedOnesToTheTransport) {
    transport->Answer("https://api.test/api/Dns", MakeResponse(200));
    // Host, Content-Length and Transfer-Encoding are the transport's to work out. If the caller's
    // values got through, they could contradict the real address or the body, such as a length of
    // 999 for this short text.
    Request request{"POST",
                    "https://api.test/api/Dns",
                    {{"Content-Type", "application/json; charset=utf-8"},
                     {"Host", "spoofed.test"},
                     {"Content-Length", "999"},
                     {"Transfer-Encoding", "chunked"}},
                    "{\"name\":\"abc\"}"};
    MakeClient()->SendAsync(request, {}).Get();
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0].name, "Content-Type");
    EXPECT_EQ(requests[0].body, "{\"name\":\"abc\"}");
    EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(ClientPolicy, RefusesBadRequestsBeforeSendingAnything) {
    // The first four rows have an address that is relative, lacks a scheme, has an unsupported
    // scheme or is empty. The next two have a method with a space and an empty one. The last two
    // have a line break in a header value, which could start a second header on the wire, and a
    // space in a header name.
    const Request cases[] = {
        {"GET", "/api/Dns", {}, {}},
        {"GET", "api.test/api/Dns", {}, {}},
        {"GET", "ftp://api.test/", {}, {}},
        {"GET", "", {}, {}},
        {"BAD METHOD", "https://api.test/", {}, {}},
        {"", "https://api.test/", {}, {}},
        {"GET", "https://api.test/", {{"X-Evil", "a\r\nInjected: yes"}}, {}},
        {"GET", "https://api.test/", {{"Bad Name", "x"}}, {}},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.method + " " + request.url);
        // The failure travels in the returned task, which is already complete, so callers have one
        // place to look for errors.
        auto task = MakeClient()->SendAsync(request, {});
        ASSERT_TRUE(task.IsCompleted());  // the call itself never throws
        EXPECT_TRUE(Is<Http::HttpRequestError>(task.Error()));
    }
    // A relative address gives the narrower InvalidUrlError. The first row above accepts the same
    // address as an HttpRequestError, so a caller can handle either type.
    auto relative = MakeClient()->SendAsync(Request{"POST", "/api/Dns", {}, "{}"}, {});
    EXPECT_TRUE(Is<Http::InvalidUrlError>(relative.Error()));
    // The transport was not replaced inside the loop, so this covers the refused requests of all
    // the rows together.
    EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(ClientPolicy, RoutesThroughTheProxyThatTheEnvironmentNames) {
    std::map<std::string, std::string> environment = {{"HTTPS_PROXY", "proxy.test:3128"},
                                                      {"NO_PROXY", "direct.test"}};
    Http::ClientOptions options;
    // Captures the map by value, so the lookup does not depend on the local variable staying
    // alive.
    options.environment = [environment](const std::string& name) -> std::optional<std::string> {
        auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
    auto client = MakeClient(options);
    Get(client, "https://api.test/");
    Get(client, "https://direct.test/");
    // Only HTTPS_PROXY is set, so a plain http address goes direct. It does not fall back to the
    // platform's settings, because the environment has already named a proxy.
    Get(client, "http://api.test/");
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].proxy.kind, Http::ProxyRoute::Kind::Proxy);
    // The variable holds a bare host and port; the client adds the http scheme.
    EXPECT_EQ(requests[0].proxy.address, "http://proxy.test:3128");
    EXPECT_EQ(requests[1].proxy.kind, Http::ProxyRoute::Kind::Direct);
    EXPECT_EQ(requests[2].proxy.kind, Http::ProxyRoute::Kind::Direct);

    // Without proxy variables the platform's own settings decide.
    Get(MakeClient(), "https://api.test/");
    EXPECT_EQ(transport->Requests().back().proxy.kind, Http::ProxyRoute::Kind::System);
}

TEST_F(ClientPolicy, ReadsTheProxyEnvironmentOnceAtTheFirstSend) {
    std::atomic<int> lookups{0};
    Http::ClientOptions options;
    // Captures the counter by reference, so the counter has to be declared before the client that
    // holds this lookup.
    options.environment = [&lookups](const std::string&) {
        ++lookups;
        return std::optional<std::string>();
    };
    auto client = MakeClient(options);
    // Creating the client must not touch the environment yet; the first send does it.
    EXPECT_EQ(lookups, 0);
    Get(client, "https://api.test/");
    int afterFirst = lookups;
    // How many variables are looked up is left open. The test fixes only that the number does not
    // grow with the second request.
    EXPECT_GT(afterFirst, 0);
    Get(client, "https://api.test/");
    EXPECT_EQ(lookups, afterFirst);
}

TEST_F(ClientPolicy, AProxyChoiceThatFailsIsNotTriedAgainAtEveryRequest) {
    std::atomic<int> lookups{0};
    Http::ClientOptions options;
    options.environment = [&lookups](const std::string& name) -> std::optional<std::string> {
        ++lookups;
        if (name == "HTTPS_PROXY") {
            // A proxy has to be named here, so that the client has a reason to go on to NO_PROXY,
            // where the lookup fails.
            return "proxy.test:3128";
        }
        if (name == "NO_PROXY") {
            throw std::runtime_error("the environment cannot be read");
        }
        return std::nullopt;
    };
    auto client = MakeClient(options);
    int afterFirst = 0;
    for (int i = 0; i < 3; ++i) {
        // The first pass meets the failure and the next two get the remembered one, with the same
        // message and the same nested cause. Since no lookup is repeated, a variable that becomes
        // readable later does not help this client.
        auto error = ErrorOf(client->SendAsync(Request{"GET", "https://api.test/", {}, {}}, {}));
        EXPECT_TRUE(Is<Http::HttpRequestError>(error));
        EXPECT_EQ(MessageOf(error), "The proxy settings could not be read from the environment.");
        EXPECT_EQ(NestedMessageOf(error), "the environment cannot be read");
        if (i == 0) {
            afterFirst = lookups;
        }
    }
    EXPECT_EQ(lookups, afterFirst);
    // A failed proxy choice ends the request; it is not sent direct instead.
    EXPECT_TRUE(transport->Requests().empty());
}

// ---- cookies ---------------------------------------------------------------------------------

TEST_F(ClientPolicy, CookiesFromAnswersGoWithLaterRequestsToMatchingAddresses) {
    transport->Answer("https://api.test/login",
                      MakeResponse(200, {{"Set-Cookie", "session=abc; Path=/"},
                                         {"Set-Cookie", "scoped=1; Path=/api"}}));
    auto client = MakeClient();
    Get(client, "https://api.test/login");
    Get(client, "https://api.test/api/Dns");
    Get(client, "https://api.test/other");
    Get(client, "https://other.test/api/Dns");
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(HeaderOf(requests[0], "Cookie").has_value());
    // The cookie with the longer path goes first, although it was stored second.
    EXPECT_EQ(HeaderOf(requests[1], "Cookie"), "scoped=1; session=abc");
    EXPECT_EQ(HeaderOf(requests[2], "Cookie"), "session=abc");
    // Neither cookie has a Domain attribute, so both go back only to the host that set them.
    EXPECT_FALSE(HeaderOf(requests[3], "Cookie").has_value());
    // Another client has a store of its own.
    Get(MakeClient(), "https://api.test/other");
    EXPECT_FALSE(HeaderOf(transport->Requests().back(), "Cookie").has_value());
}

TEST_F(ClientPolicy, CookiesSetByARedirectAnswerGoWithTheRedirectedRequest) {
    Response redirect = Redirect(302, "/final");
    // The cookie comes with the redirect answer itself, so it has to be stored before the next hop
    // is built.
    redirect.headers.push_back({"Set-Cookie", "hop=1"});
    transport->Answer("https://api.test/start", redirect);
    transport->Answer("https://api.test/final", MakeResponse(200));
    auto client = MakeClient();
    client->SendAsync(Request{"GET", "https://api.test/start", {{"Cookie", "own=2"}}, {}}, {})
        .Get();
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(HeaderOf(requests[0], "Cookie"), "own=2");
    // The caller's own Cookie header is kept across the redirect, and the stored cookies are
    // appended to it after "; " in a single header.
    EXPECT_EQ(HeaderOf(requests[1], "Cookie"), "own=2; hop=1");
}

// ---- time-out and cancellation ---------------------------------------------------------------

TEST_F(ClientPolicy, TheTimeOutCoversAllRedirectsTogether) {
    // Each hop takes 100 ms, well within the 250 ms time-out; the chain as a whole does not.
    transport->Otherwise([](const Http::WireRequest& request, std::stop_token token) {
        int n = std::stoi(request.url.path.substr(3));
        // Hops start at about 0, 100 and 200 ms, so the time-out falls within the third. If the
        // clock restarted at each hop, the chain would run on to the redirect limit.
        return After(100ms, Redirect(307, "/r/" + std::to_string(n + 1)), std::move(token));
    });
    Http::ClientOptions options;
    options.timeout = 250ms;
    auto error =
        ErrorOf(MakeClient(options)->SendAsync(Request{"GET", "https://api.test/r/0", {}, {}}, {}));
    ASSERT_TRUE(Is<Http::RequestTimeoutError>(error));
    // A time-out is also a cancellation by type, so code that needs to tell them apart must test
    // for RequestTimeoutError first.
    EXPECT_TRUE(Is<Async::TaskCanceledError>(error));
    EXPECT_EQ(MessageOf(error),
              "The request was canceled due to the configured time-out of 0.25 seconds elapsing.");
    EXPECT_EQ(NestedMessageOf(error), "The operation has timed out.");
    // A loose bound, because timers may run late on a busy machine. It still lies far below the 51
    // requests of a chain that only the redirect limit ends.
    EXPECT_LT(transport->Requests().size(), 10u);
}

TEST_F(ClientPolicy, TheTimeOutAlsoEndsARequestThatNeverGotUnderWay) {
    transport->Otherwise([](const Http::WireRequest&, std::stop_token token) {
        // With false the transport hangs as if still waiting for a connection. The time-out must
        // be reported in the same way as for a request already being answered.
        return HangUntilStopped(false, std::move(token));
    });
    Http::ClientOptions options;
    options.timeout = 50ms;
    auto error =
        ErrorOf(MakeClient(options)->SendAsync(Request{"GET", "https://api.test/", {}, {}}, {}));
    EXPECT_TRUE(Is<Http::RequestTimeoutError>(error));
    EXPECT_EQ(NestedMessageOf(error), "The operation has timed out.");
}

TEST_F(ClientPolicy, AnAlreadyStoppedTokenSendsNothing) {
    std::stop_source stop;
    // Stopped before the call, so the task comes back complete and cancelled and the transport is
    // never asked.
    stop.request_stop();
    auto task =
        MakeClient()->SendAsync(Request{"POST", "https://api.test/", {}, "{}"}, stop.get_token());
    ASSERT_TRUE(task.IsCompleted());
    EXPECT_TRUE(task.IsCanceled());
    EXPECT_TRUE(Is<Async::TaskCanceledError>(task.Error()));
    EXPECT_EQ(MessageOf(task.Error()), "A task was canceled.");
    EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(ClientPolicy, AStopKeepsTheTransportsMessageForItsPhase) {
    const std::pair<bool, const char*> cases[] = {
        {false, "A task was canceled."},        // still waiting for a connection
        {true, "The operation was canceled."},  // sending or receiving
    };
    for (const auto& [sent, message] : cases) {
        SCOPED_TRACE(message);
        transport = std::make_shared<FakeTransport>();
        // Copies the flag into the handler, which the transport keeps beyond this statement.
        transport->Otherwise([sent = sent](const Http::WireRequest&, std::stop_token token) {
            return HangUntilStopped(sent, std::move(token));
        });
        std::stop_source stop;
        // The temporary client is released at the end of this statement while the request still
        // hangs, so a pending send has to manage without the caller holding the client.
        auto task =
            MakeClient()->SendAsync(Request{"GET", "https://api.test/", {}, {}}, stop.get_token());
        EXPECT_FALSE(task.IsCompleted());
        stop.request_stop();
        auto error = ErrorOf(task);
        EXPECT_EQ(MessageOf(error), message);
        EXPECT_FALSE(Is<Http::RequestTimeoutError>(error));
        // Only a stop before sending gives the TaskCanceledError type. Both phases still count as
        // cancelled on the task, so IsCanceled is the check that works for either.
        EXPECT_EQ(Is<Async::TaskCanceledError>(error), !sent);
        EXPECT_TRUE(task.IsCanceled());
    }
}

TEST_F(ClientPolicy, TransportFailuresReachTheCallerUnchanged) {
    transport->Otherwise([](const Http::WireRequest&, std::stop_token) {
        // The client passes this error on without wrapping it, so the caller sees the transport's
        // own text.
        return Async::FromException<std::shared_ptr<Response>>(
            std::make_exception_ptr(Http::ResponseBodyTooLargeError(2147483647)));
    });
    auto error = ErrorOf(MakeClient()->SendAsync(Request{"GET", "https://api.test/", {}, {}}, {}));
    EXPECT_EQ(MessageOf(error),
              "Cannot write more bytes to the buffer than the configured maximum buffer size: "
              "2147483647.");
}

TEST_F(ClientPolicy, ManyThreadsShareOneClient) {
    transport->Otherwise([](const Http::WireRequest& request, std::stop_token token) {
        // Each answer sets the same cookie name with another value, so the threads keep writing to
        // the client's one cookie store while others read from it.
        Response answer =
            MakeResponse(200, {{"Set-Cookie", "n=" + request.url.query}}, request.url.query);
        return After(1ms, answer, std::move(token));
    });
    auto client = MakeClient();
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is captured
        // by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Unique for each request: thread 3 at step 7 asks for 307, and 25 steps never
                // reach the next hundred. A mixed-up answer therefore cannot match by chance.
                std::string query = std::to_string(t * 100 + i);
                auto response = Get(client, "https://api.test/?" + query);
                if (response.body == query) {
                    ++correct;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8 threads with 25 requests each make 200.
    EXPECT_EQ(correct, 200);
}

}  // namespace
