#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "async/Task.h"
#include "http/EnvironmentProxy.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Url.h"

namespace Http {

// How one exchange reaches its server.
struct ProxyRoute {
    enum class Kind {
        Direct,  // connect to the server itself
        Proxy,   // through `address`
        System,  // as the platform's own proxy settings say (Windows: the account's Internet
                 // settings, automatic detection and script included; elsewhere: direct)
    };
    Kind kind = Kind::Direct;
    std::string address;  // "http://host:port" and the like, for Kind::Proxy
};

// One request exactly as it goes on the wire, less what the transport adds itself: Host from the
// URL, and Content-Length when there is a body.
struct WireRequest {
    std::string method;
    Url url;
    std::vector<Header> headers;  // the caller's headers and the Cookie header, nothing else
    std::optional<std::string> body;
    ProxyRoute proxy;
    // The moment the whole request must be over. The client ends the exchange through the stop
    // token then; a transport that cannot end a pending wait itself bounds its waits by this.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Set by the client for a transport that watches deadlines (Transport::WatchesDeadlines):
    // the transport calls it once, on any thread, when the deadline passes before the exchange
    // has ended, and the client then stops the exchange through its token.
    std::function<void()> onDeadline;
};

// One exchange with a server: no redirects, no cookies, no retries; HTTP/1.1, nothing
// compressed. A request whose reused connection ends before any byte of the answer fails and is
// not sent again, except that an idempotent one (a GET) may go once more on a new connection
// where the platform's library does so. It completes once the status, the headers and the whole
// body are in memory, and resumes its awaiter on a thread of Async::ThreadPool::Shared(), or on
// the transport's own thread (libcurl's, for an answer while it has nothing else to do), where
// the awaiter must not block on files: such steps move to the pool themselves.
// Failures: HttpRequestError (and ResponseBodyTooLargeError); a stop through the token fails at
// once with Async::TaskCanceledError ("A task was canceled.") while no byte of the request has
// been sent yet, and Async::OperationCanceledError ("The operation was canceled.") afterwards.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Async::Task<std::shared_ptr<Response>> ExchangeAsync(WireRequest request,
                                                                 std::stop_token token) = 0;
    // True when the transport calls WireRequest::onDeadline itself: its own thread waits for
    // the network anyway, so the client needs no timer (and no wake-up of the timer thread) for
    // the request's time-out.
    virtual bool WatchesDeadlines() const noexcept { return false; }
};

struct TransportOptions {
    std::size_t maxResponseBodyBytes = 2147483647;
    std::size_t maxResponseHeaderBytes = 64 * 1024;
    // Where the transport reads SSL_CERT_FILE and SSL_CERT_DIR (once, at its first exchange).
    EnvironmentLookup environment;
    // The libcurl transport reads the trusted certificates once and looks whether their files
    // have changed at the first exchange after this much time: with passes a minute apart, once
    // a pass. WinHTTP uses the system's store and ignores it.
    std::chrono::milliseconds trustStoreRecheckInterval{std::chrono::seconds(30)};
};

// The platform's transport: libcurl on Linux, WinHTTP on Windows.
std::shared_ptr<Transport> CreatePlatformTransport(TransportOptions options);

}  // namespace Http
