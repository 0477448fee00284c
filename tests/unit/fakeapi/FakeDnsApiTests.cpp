// The fake DNS API fixture, checked end to end with libcurl as a client that owes nothing to ours.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/FakeDnsApi.h"

namespace {

using TestSupport::FakeDnsApi;
using TestSupport::FakeResponse;
using TestSupport::ListenerKind;
using TestSupport::RecordedRequest;
using TestSupport::RedirectChainOptions;
using TestSupport::RedirectLocation;

// What one transfer gave. When no response arrives at all, as after a failed handshake, status
// stays 0 and code alone tells what happened.
struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string statusLine;  // the last status line received, without CR LF
    // Header lines of the last response only, in the order received: OnHeader empties the list at
    // each status line.
    std::vector<std::string> headerLines;
    std::string body;
};

// One easy handle, so consecutive requests may reuse its connection.
class Client {
public:
    // Throwing from the body leaks nothing: handle is already built, and a unique_ptr holding null
    // does not call its deleter.
    explicit Client(const std::string& caFile) : handle(curl_easy_init(), curl_easy_cleanup) {
        if (!handle)
            throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caFile.c_str());
        // Keeps libcurl from using signals for its timeouts, which do not mix well with a process
        // that has several threads.
        curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
        // No host goes through a proxy, so proxy variables in the environment cannot divert the
        // requests. A test that wants a proxy must empty this option first.
        curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle.get(), CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory
    }

    CURL* Handle() { return handle.get(); }

    // Sets the method back to GET, because the options of an easy handle outlast a transfer and an
    // earlier POST would otherwise be repeated.
    CurlResult Get(const std::string& url) {
        curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
        return Perform(url);
    }

    // Sends with whatever method and options the handle holds now; callers set a POST up through
    // Handle() first. The callbacks write into the local result, so their pointers are good only
    // during this call. Each transfer has to go through here, which points them at a fresh result;
    // curl_easy_perform called directly on Handle() would use stale ones.
    CurlResult Perform(const std::string& url) {
        CurlResult result;
        curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &Client::OnHeader);
        curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &result);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Client::OnBody);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &result);
        result.code = curl_easy_perform(handle.get());
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.status);
        return result;
    }

private:
    // libcurl calls this once per complete header line, including the status line and the blank
    // line that ends the headers. Only CR and LF are cut off, so spaces at the end of a reason
    // phrase survive for the tests to compare.
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* result = static_cast<CurlResult*>(user);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // A new status line starts another response of the same transfer, such as the next hop of
        // a redirect or the answer after a proxy's CONNECT. Dropping the earlier lines leaves
        // those of the last response.
        if (line.starts_with("HTTP/")) {
            result->statusLine = line;
            result->headerLines.clear();
        } else if (!line.empty()) {
            result->headerLines.push_back(line);
        }
        // Returning anything but the full size would make libcurl abort the transfer with a write
        // error.
        return size * count;
    }

    // A body may come in several pieces, so each is appended. The length is passed along because
    // the data is not zero-terminated.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        static_cast<CurlResult*>(user)->body.append(data, size * count);
        return size * count;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle;
};

// Each test gets its own server and client, so requests and counts start from nothing. The order
// of the members matters: client needs the CA file of api, and is destroyed first, closing its
// connection before the server goes.
class FakeDnsApiTest : public testing::Test {
protected:
    // Runs once before the first test of the suite. Tests declared with plain TEST do not pass
    // through here and call curl_global_init themselves.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    FakeDnsApi api;
    Client client{api.CaFile()};

    std::string Url(const std::string& path) const { return api.BaseAddress() + path; }
};

TEST_F(FakeDnsApiTest, SendsTheStatusLineAsAsked) {
    struct Case {
        FakeResponse response;
        std::string statusLine;
    };
    // The reason is sent byte for byte after one separating space: three spaces give four after
    // 500, and an empty reason still leaves the separator after 503. Only omitReason drops the
    // separator too. Without a reason, 200 gets its usual phrase and 299 gets Unknown. The byte E9
    // alone is not valid UTF-8 and must still pass unchanged.
    const Case cases[] = {
        {FakeResponse{}, "HTTP/1.1 200 OK"},
        {FakeResponse{.status = 404, .reason = "Not Found"}, "HTTP/1.1 404 Not Found"},
        {FakeResponse{.status = 500, .omitReason = true}, "HTTP/1.1 500"},
        {FakeResponse{.status = 500, .reason = "   "}, "HTTP/1.1 500    "},
        {FakeResponse{.status = 503, .reason = ""}, "HTTP/1.1 503 "},
        {FakeResponse{.status = 299}, "HTTP/1.1 299 Unknown"},
        {FakeResponse{.status = 400, .reason = "Caf\xE9"}, "HTTP/1.1 400 Caf\xE9"},
    };
    for (const auto& c : cases) {
        // Each round routes the same path again and relies on the new response taking the place of
        // the previous one.
        api.Route("GET", "/status", c.response);
        CurlResult result = client.Get(Url("/status"));
        ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
        EXPECT_EQ(result.statusLine, c.statusLine);
        EXPECT_EQ(result.status, c.response.status);
    }
}

TEST_F(FakeDnsApiTest, UnknownPathsAnswerNotFound) {
    CurlResult result = client.Get(Url("/api/Dns/nobody"));
    ASSERT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(FakeDnsApiTest, RecordsRequestsAsTheyCame) {
    api.Route("POST", "/api/Dns?x=1", FakeResponse::Text(200, "stored"));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "content-TYPE: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "X-Twice: 1");
    headers = curl_slist_append(headers, "X-Twice: 2");
    // The length is given because the text has a zero byte inside, where a plain conversion would
    // stop after 17 bytes. The 20 bytes are those 17, the zero, FF and the literal's own closing
    // zero.
    const std::string body("{ \"name\": \"h\xC3\xA9\" }\0\xFF", 20);
    // libcurl keeps only the pointer to this list, so the list must live until the transfer is
    // over.
    curl_easy_setopt(client.Handle(), CURLOPT_HTTPHEADER, headers);
    // This also turns the request into a POST. The bytes are not copied, so body must outlive
    // Perform.
    curl_easy_setopt(client.Handle(), CURLOPT_POSTFIELDS, body.data());
    // Without a size libcurl would measure the body with strlen and cut it at the zero byte. The
    // option is read as a long through variadic arguments, hence the cast.
    curl_easy_setopt(client.Handle(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CurlResult result = client.Perform(Url("/api/Dns?x=1"));
    // The handle must let go of the list before it is freed, or a later transfer would read freed
    // memory.
    curl_easy_setopt(client.Handle(), CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    ASSERT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.body, "stored");
    EXPECT_EQ(result.statusLine, "HTTP/1.1 200 OK");
    // Comparing the whole list also shows that the server adds no headers of its own beyond these
    // two; "stored" is 6 bytes.
    EXPECT_EQ(
        result.headerLines,
        (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8", "Content-Length: 6"}));

    std::vector<RecordedRequest> requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/Dns?x=1");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("host"), "127.0.0.1:" + std::to_string(api.Port()));
    EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
    // Lookup ignores the case of names, and a repeated header keeps its values apart and in order.
    EXPECT_EQ(request.HeaderValues("x-twice"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(request.Header("Content-Length"), "20");
    EXPECT_TRUE(request.tls);
    // Names keep the case they were sent with.
    bool rawName = false;
    for (const auto& [name, value] : request.headers)
        rawName |= name == "content-TYPE";
    EXPECT_TRUE(rawName);
}

// Two responses for three requests: the third gets "2" again rather than an error or a return to
// "1".
TEST_F(FakeDnsApiTest, ServesResponsesInOrderRepeatingTheLast) {
    api.Route("*", "/ip", {FakeResponse::Text(200, "1"), FakeResponse::Text(200, "2")});
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i)
        bodies.push_back(client.Get(Url("/ip")).body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "2"}));
}

// The route for any method is added first and matches GET as well, so the order of adding does not
// explain the "get" answer.
TEST_F(FakeDnsApiTest, AnExactMethodRouteWinsOverAnyMethod) {
    api.Route("*", "/x", FakeResponse::Text(200, "any"));
    api.Route("GET", "/x", FakeResponse::Text(200, "get"));
    EXPECT_EQ(client.Get(Url("/x")).body, "get");
    // An empty string still makes a POST, with a body of length 0. Perform is used next because
    // Get would switch the method back.
    curl_easy_setopt(client.Handle(), CURLOPT_POSTFIELDS, "");
    EXPECT_EQ(client.Perform(Url("/x")).body, "any");
}

TEST_F(FakeDnsApiTest, SendsHeadersAndCookiesThatTheClientKeeps) {
    FakeResponse first{.headers = {{"X-Dup", "a"}, {"x-dup", "b"}},
                       .setCookies = {"session=abc; Path=/", "other=1; Path=/"}};
    api.Route("GET", "/first", first);
    api.Route("GET", "/second", FakeResponse{});
    CurlResult result = client.Get(Url("/first"));
    // Names that differ only in case stay separate lines with their own spelling. The cookies
    // follow the plain headers, and the length of the empty body comes last.
    EXPECT_EQ(result.headerLines,
              (std::vector<std::string>{"X-Dup: a", "x-dup: b", "Set-Cookie: session=abc; Path=/",
                                        "Set-Cookie: other=1; Path=/", "Content-Length: 0"}));
    client.Get(Url("/second"));
    std::vector<RecordedRequest> requests = api.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].Header("Cookie"));
    // The test sets no Cookie header; the client's cookie engine stored both cookies from /first
    // and sends them back as one header.
    EXPECT_EQ(requests[1].Header("Cookie"), "session=abc; other=1");
}

TEST_F(FakeDnsApiTest, RedirectChainsLeadToTheTarget) {
    for (auto location :
         {RedirectLocation::AbsolutePath, RedirectLocation::Relative, RedirectLocation::Absolute}) {
        // Forgets the requests of the previous round, which would otherwise stand before this
        // round's paths in the comparison below.
        api.Clear();
        auto chain =
            api.RedirectChain(RedirectChainOptions{.path = "/api/Dns/current-ip",
                                                   .count = 3,
                                                   .status = 307,
                                                   .location = location,
                                                   .target = "/final/ip?v=1",
                                                   .final = FakeResponse::Text(200, "ok")});
        // The count is of redirects, without the target: 3 here, so the client makes 4 requests in
        // all.
        ASSERT_EQ(chain.paths.size(), 3u);
        if (location == RedirectLocation::Absolute) {
            EXPECT_TRUE(chain.locations[0].starts_with(api.BaseAddress() + "/"));
        }
        if (location == RedirectLocation::Relative) {
            EXPECT_NE(chain.locations[0][0], '/');
        }

        // Following is switched on for this one transfer only, since the option would stay on the
        // handle.
        curl_easy_setopt(client.Handle(), CURLOPT_FOLLOWLOCATION, 1L);
        CurlResult result = client.Get(Url("/api/Dns/current-ip"));
        curl_easy_setopt(client.Handle(), CURLOPT_FOLLOWLOCATION, 0L);
        ASSERT_EQ(result.code, CURLE_OK);
        EXPECT_EQ(result.body, "ok");

        std::vector<std::string> paths;
        for (const auto& request : api.Requests())
            paths.push_back(request.path);
        std::vector<std::string> expected = chain.paths;
        expected.push_back("/final/ip?v=1");
        EXPECT_EQ(paths, expected);
    }
}

// The server would wait 30 seconds, the client gives up after 300 ms. WaitForRequests is used
// instead of Requests so that the check does not depend on the record being there the moment the
// client returns.
TEST_F(FakeDnsApiTest, ADelayedAnswerIsRecordedBeforeTheClientGivesUp) {
    api.Route("GET", "/slow", FakeResponse{.delaySeconds = 30});
    curl_easy_setopt(client.Handle(), CURLOPT_TIMEOUT_MS, 300L);
    CurlResult result = client.Get(Url("/slow"));
    EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(api.WaitForRequests(1).at(0).path, "/slow");
}

TEST_F(FakeDnsApiTest, BodyFramingAsAsked) {
    // The first 4 bytes, "203.", go out before the pause, so the client has to join two pieces.
    api.Route("GET", "/paused",
              FakeResponse{.body = "203.0.113.7", .pauseAfterBytes = 4, .pauseSeconds = 0.05});
    // With no length announced, only the closing of the connection marks the end of the body, and
    // libcurl takes that as success.
    api.Route("GET", "/unframed", FakeResponse{.body = "to the end", .omitContentLength = true});
    // Announces 2147483648 bytes, one more than a signed 32-bit integer can hold, but sends 3. The
    // early end has to show as a partial file.
    api.Route("GET", "/short", FakeResponse{.body = "abc", .announcedLength = "2147483648"});
    api.Route("GET", "/raw", FakeResponse{.raw = std::string("HTTP/1.1 204 \r\nA: b\r\n\r\n")});

    EXPECT_EQ(client.Get(Url("/paused")).body, "203.0.113.7");
    CurlResult unframed = client.Get(Url("/unframed"));
    EXPECT_EQ(unframed.code, CURLE_OK);
    EXPECT_EQ(unframed.body, "to the end");
    CurlResult shortBody = client.Get(Url("/short"));
    EXPECT_EQ(shortBody.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(shortBody.headerLines, (std::vector<std::string>{"Content-Length: 2147483648"}));
    CurlResult raw = client.Get(Url("/raw"));
    EXPECT_EQ(raw.statusLine, "HTTP/1.1 204 ");
    EXPECT_EQ(raw.headerLines, (std::vector<std::string>{"A: b"}));
}

TEST_F(FakeDnsApiTest, CountsConnectionsAndHandshakes) {
    api.Route("GET", "/keep", FakeResponse{});
    api.Route("GET", "/close", FakeResponse{.closeAfter = true});
    for (int i = 0; i < 3; ++i)
        client.Get(Url("/keep"));
    EXPECT_EQ(api.ConnectionCount(), 1);
    EXPECT_EQ(api.HandshakeCount(), 1);

    // This request still travels on the first connection, which the server closes after answering.
    // The next one must open the second, so requests 0 to 3 share a connection and request 4 does
    // not.
    client.Get(Url("/close"));
    client.Get(Url("/keep"));
    std::vector<RecordedRequest> requests = api.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].connection, requests[0].connection);
    EXPECT_NE(requests[4].connection, requests[0].connection);
    EXPECT_EQ(api.ConnectionCount(), 2);

    // Clearing resets the connection count along with the recorded requests.
    api.Clear();
    EXPECT_EQ(api.Stats().connections, 0);
    EXPECT_TRUE(api.Requests().empty());
}

// Built without the fixture because the option has to be given when the server is created. One
// client makes all three requests, so three handshakes mean that it never could reuse a
// connection.
TEST(FakeDnsApiOptions, CloseEveryAnswerGivesEachRequestItsOwnConnection) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    FakeDnsApi api(FakeDnsApi::Options{.closeEveryAnswer = true});
    api.Route("GET", "/ip", FakeResponse::Text(200, "10.0.0.1"));
    Client client{api.CaFile()};
    for (int i = 0; i < 3; ++i) {
        CurlResult result = client.Get(api.BaseAddress() + "/ip");
        EXPECT_EQ(result.code, CURLE_OK);
        EXPECT_EQ(result.body, "10.0.0.1");
    }
    std::vector<RecordedRequest> requests = api.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
    EXPECT_EQ(api.HandshakeCount(), 3);
}

TEST_F(FakeDnsApiTest, ExtraListenersShareRoutes) {
    api.Route("GET", "/ip", FakeResponse::Text(200, "10.0.0.1"));

    Client untrusted{api.CaFile()};
    // The client does not know the issuer of this certificate and breaks off during the handshake,
    // so this is the one failure the server counts.
    EXPECT_EQ(untrusted.Get(api.Listen(ListenerKind::Untrusted) + "/ip").code,
              CURLE_PEER_FAILED_VERIFICATION);
    Client wrongHost{api.CaFile()};
    EXPECT_EQ(wrongHost.Get(api.Listen(ListenerKind::WrongHost) + "/ip").code,
              CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(api.Stats().failedHandshakes, 1);  // the name check comes after the handshake

    std::string plain = api.Listen(ListenerKind::Plain);
    Client plainClient{api.CaFile()};
    EXPECT_EQ(plainClient.Get(plain + "/ip").body, "10.0.0.1");

    Client proxied{api.CaFile()};
    // The constructor's "*" would bypass the proxy set on the next line.
    curl_easy_setopt(proxied.Handle(), CURLOPT_NOPROXY, "");
    curl_easy_setopt(proxied.Handle(), CURLOPT_PROXY, plain.c_str());
    // An HTTPS address behind an HTTP proxy makes libcurl ask for a tunnel with CONNECT and then
    // do TLS through it, so this call adds two requests to the record.
    EXPECT_EQ(proxied.Get(Url("/ip")).body, "10.0.0.1");

    std::vector<RecordedRequest> requests = api.Requests();
    // The plain request, the CONNECT and the tunnelled request. The two refused clients never got
    // as far as sending one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].tls);
    EXPECT_EQ(requests[1].method, "CONNECT");
    EXPECT_EQ(requests[1].path, "127.0.0.1:" + std::to_string(api.Port()));
    EXPECT_TRUE(requests[2].tls);
    // The tunnelled request is recorded with the port of the main listener where it arrived, not
    // that of the plain one acting as proxy.
    EXPECT_EQ(requests[2].port, api.Port());
}

TEST_F(FakeDnsApiTest, RefusedCommandsThrow) {
    EXPECT_THROW(api.Command({{"cmd", "no-such-command"}}), std::runtime_error);
    // Nothing has been requested, so the wait runs out after 50 ms and throws instead of returning
    // a short list.
    EXPECT_THROW(api.WaitForRequests(1, std::chrono::milliseconds(50)), std::runtime_error);
    EXPECT_NO_THROW(api.Clear());  // a refused command leaves the server usable
}

TEST(FakeDnsApiLifetime, StoppingRemovesTheServerAndItsCertificates) {
    std::string certDir;
    std::string base;
    {
        FakeDnsApi api;
        certDir = api.CertDir();
        base = api.BaseAddress();
        EXPECT_TRUE(std::filesystem::exists(api.CaFile()));
    }
    EXPECT_FALSE(std::filesystem::exists(certDir));
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Client client{"/nonexistent"};
    // The CA file named above does not exist. With verification off, that cannot be the reason for
    // the failure, which has to come from nobody listening on the port.
    curl_easy_setopt(client.Handle(), CURLOPT_SSL_VERIFYPEER, 0L);
    EXPECT_EQ(client.Get(base + "/").code, CURLE_COULDNT_CONNECT);
}

TEST(FakeDnsApiLifetime, AGivenCertificateDirectoryIsKeptAndReused) {
    // The process id keeps test processes running at the same time out of each other's directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vt-fake-certs-" + std::to_string(getpid()));
    std::string firstCa;
    {
        FakeDnsApi api(FakeDnsApi::Options{.certDir = dir.string()});
        firstCa = api.CaFile();
    }
    ASSERT_TRUE(std::filesystem::exists(firstCa));
    auto written = std::filesystem::last_write_time(firstCa);
    {
        FakeDnsApi api(FakeDnsApi::Options{.certDir = dir.string()});
        EXPECT_EQ(api.CaFile(), firstCa);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Client client{api.CaFile()};
        // No route is set, so 404 is the expected answer. Getting any status shows that the
        // handshake was verified against the kept CA file.
        EXPECT_EQ(client.Get(api.BaseAddress() + "/").status, 404);
    }
    // An unchanged write time shows that the second server took the existing file instead of
    // writing a new one under the same name.
    EXPECT_EQ(std::filesystem::last_write_time(firstCa), written);
    std::filesystem::remove_all(dir);
}

}  // namespace
