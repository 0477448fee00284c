#pragma once

// The shared HTTP client, and where its rules live. The client itself follows redirects (which
// statuses, when a request becomes a GET, no step from https down to http, Authorization left
// behind, at most maxRedirects), keeps the cookies and chooses the proxy (the environment's proxy
// variables, otherwise the platform's own settings). Each transport underneath (libcurl on Linux,
// WinHTTP on Windows) makes one exchange, with its own redirects and cookies turned off and the
// route that it is given. Left to themselves the two libraries differ on all three rules (WinHTTP
// follows redirects and keeps cookies unless told not to, libcurl does neither, and each finds a
// proxy its own way): kept here, the rules make both builds send the same requests for the same
// answers, and are tested once, over a fake transport.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "async/Task.h"
#include "http/EnvironmentProxy.h"
#include "http/Errors.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Url.h"

namespace Http {

class Transport;

struct ClientOptions {
    // Covers the whole request: connect, every redirect, and the whole body.
    // std::chrono::milliseconds::max() means none.
    std::chrono::milliseconds timeout{std::chrono::seconds(100)};
    int maxRedirects = 50;
    std::size_t maxResponseBodyBytes = 2147483647;
    std::size_t maxResponseHeaderBytes = 64 * 1024;
    // Null: the platform transport (libcurl on Linux, WinHTTP on Windows).
    std::shared_ptr<Transport> transport;
    // Null: the process environment. Read for the proxy variables at the first send, and by the
    // platform transport for SSL_CERT_FILE and SSL_CERT_DIR.
    EnvironmentLookup environment;
};

// The shared HTTP client. Thread-safe; one per process in the program. It adds no headers of
// its own beyond Host, Content-Length for a body and Cookie from its store; HTTP/1.1 only;
// nothing compressed is offered.
class Client {
public:
    virtual ~Client() = default;

    // Sends the request, follows redirects and completes once status, headers and the whole body
    // are in memory. Never throws from the call itself; the task fails with:
    // - InvalidUrlError (a HttpRequestError) for an address that is not absolute http(s), before
    //   anything is sent;
    // - HttpRequestError for transport failures, with the detail nested;
    // - ResponseBodyTooLargeError for a body over the limit;
    // - RequestTimeoutError (an Async::TaskCanceledError) with a nested TimeoutError when the
    //   time-out runs out;
    // - Async::TaskCanceledError ("A task was canceled.") when the token fires before the request
    //   has started to go out, Async::OperationCanceledError ("The operation was canceled.")
    //   when it fires while the request is sent or its answer received.
    virtual Async::Task<Response> SendAsync(Request request, std::stop_token token) = 0;
};

std::shared_ptr<Client> CreateClient(ClientOptions options = {});

}  // namespace Http
