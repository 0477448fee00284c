/*
 * Sends one request through as many exchanges as its redirects need, under one time limit and one
 * stop token. Run checks the request and turns it into a Hop, then loops: ToWire adds route,
 * cookies and deadline to a copy of the hop, the transport makes the exchange, the answer's
 * cookies are stored, and FollowRedirect gives the next hop or ends the loop. The cookie store and
 * the proxy choice are shared by the client's requests, while the hop and the RequestStop belong
 * to a single one. The proxy must be chosen before the loop, since ToWire reads that choice
 * without locking.
 */
#include "http/Client.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "async/TimerQueue.h"
#include "http/CookieStore.h"
#include "http/Transport.h"
#include "platform/Environment.h"
#include "text/Ascii.h"

namespace Http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The stop of one request: fires when the caller's token fires or the time-out runs out, and
// remembers which of the two came first. The time-out runs on the timer thread, or on the
// transport's own when it watches deadlines (then Expiry() goes with each exchange).
class RequestStop {
public:
    RequestStop(const std::stop_token& caller, std::chrono::milliseconds timeout,
                bool transportWatchesDeadline)
        : state_(std::make_shared<State>()) {
        auto now = SteadyClock::now();
        // Adding a huge time-out to now would overflow the clock, so such a value counts as no
        // time-out, and the deadline stays at time_point::max().
        if (timeout != std::chrono::milliseconds::max() &&
            timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                          SteadyClock::time_point::max() - now)) {
            deadline_ = now + timeout;
            if (!transportWatchesDeadline) {
                timer_ = Async::TimerQueue::Shared().Schedule(deadline_, Expiry());
            }
        }
        if (caller.stop_possible()) {
            link_.emplace(caller,
                          std::function<void()>([state = state_] { state->Fire(Reason::Caller); }));
        }
    }
    ~RequestStop() {
        if (timer_ != 0) {
            Async::TimerQueue::Shared().Cancel(timer_);
        }
    }
    RequestStop(const RequestStop&) = delete;
    RequestStop& operator=(const RequestStop&) = delete;

    std::stop_token Token() const { return state_->source.get_token(); }
    bool TimedOut() const {
        return state_->reason.load(std::memory_order_acquire) == Reason::Timeout;
    }
    SteadyClock::time_point Deadline() const { return deadline_; }
    // The callback holds the state and not this object, so it may still run after the RequestStop
    // is gone.
    std::function<void()> Expiry() const {
        return [state = state_] { state->Fire(Reason::Timeout); };
    }

private:
    enum class Reason { None, Caller, Timeout };
    struct State {
        std::stop_source source;
        std::atomic<Reason> reason{Reason::None};
        void Fire(Reason why) {
            // Only the first call swaps None for its reason; a later one changes nothing. The
            // reason is set before the stop is requested, so code woken by the token already finds
            // it in TimedOut.
            Reason expected = Reason::None;
            if (reason.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) {
                source.request_stop();
            }
        }
    };

    std::shared_ptr<State> state_;
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    Async::TimerQueue::Id timer_ = 0;
    std::optional<std::stop_callback<std::function<void()>>> link_;
};

// One request on its way through the redirects.
struct Hop {
    std::string method;
    Url url;
    std::vector<Header> headers;
    std::optional<std::string> body;
};

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Checks the caller's request and moves its parts out, so the request must not be used afterwards.
// Throws on the first part that is not valid, before anything is sent.
Hop FirstHop(Request& request) {
    Hop hop;
    hop.url = ParseAbsoluteUrl(request.url);
    if (!IsToken(request.method)) {
        throw HttpRequestError("The request method '" + request.method + "' is not valid.");
    }
    hop.method = std::move(request.method);
    for (auto& header : request.headers) {
        if (!IsToken(header.name)) {
            throw HttpRequestError("The request header name '" + header.name + "' is not valid.");
        }
        // The length of 3 is given because the literal holds a NUL, where a plain conversion would
        // stop. A line break in a value would end the header early on the wire.
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw HttpRequestError("The value of the request header '" + header.name +
                                   "' holds a line break or a NUL character.");
        }
        // Computed by the client from the URL and the body.
        if (EqualsIgnoreCase(header.name, "Host") ||
            EqualsIgnoreCase(header.name, "Content-Length") ||
            EqualsIgnoreCase(header.name, "Transfer-Encoding")) {
            continue;
        }
        hop.headers.push_back(std::move(header));
    }
    hop.body = std::move(request.body);
    return hop;
}

bool IsRedirectStatus(int status) {
    return (status >= 300 && status <= 303) || status == 307 || status == 308;
}

void BecomeGetWithoutBody(Hop& hop) {
    hop.method = "GET";
    hop.body.reset();
    // With the body gone, headers that describe it, such as Content-Type, would be untrue.
    std::erase_if(hop.headers, [](const Header& h) {
        return Text::StartsWithIgnoreAsciiCase(h.name, "Content-");
    });
}

// The request that a redirect answer leads to, or nullopt when the answer is the final one.
std::optional<Hop> FollowRedirect(const Hop& hop, const Response& answer) {
    if (!IsRedirectStatus(answer.status)) {
        return std::nullopt;
    }
    auto location = answer.FindHeader("Location");
    if (!location || location->find_first_not_of(" \t") == std::string::npos) {
        return std::nullopt;
    }
    Url target;
    try {
        target = ResolveReference(hop.url, *location);
    } catch (const InvalidUrlError&) {
        return std::nullopt;  // a location we cannot follow makes the answer the final one
    }
    if (hop.url.IsHttps() && !target.IsHttps()) {
        return std::nullopt;
    }
    Hop next = hop;
    next.url = std::move(target);
    // Credentials of the caller must not travel on to wherever the server points.
    std::erase_if(next.headers,
                  [](const Header& h) { return EqualsIgnoreCase(h.name, "Authorization"); });
    switch (answer.status) {
        case 300:
        case 301:
        case 302:
            if (EqualsIgnoreCase(next.method, "POST")) {
                BecomeGetWithoutBody(next);
            }
            break;
        case 303:
            // A PUT or DELETE becomes a GET here, unlike at 301 or 302, where only a POST does; a
            // HEAD stays a HEAD.
            if (!EqualsIgnoreCase(next.method, "GET") && !EqualsIgnoreCase(next.method, "HEAD")) {
                BecomeGetWithoutBody(next);
            }
            break;
        default:  // 307, 308 repeat the request as it was
            break;
    }
    return next;
}

class PolicyClient final : public Client, public std::enable_shared_from_this<PolicyClient> {
public:
    explicit PolicyClient(ClientOptions options) : options_(std::move(options)) {
        // Filled in first, since the platform transport is created with it. A transport supplied
        // in the options is used as it is and is not given the size limits.
        if (!options_.environment) {
            options_.environment = Platform::ReadEnvironmentVariable;
        }
        transport_ = options_.transport;
        if (!transport_) {
            transport_ = CreatePlatformTransport(TransportOptions{options_.maxResponseBodyBytes,
                                                                  options_.maxResponseHeaderBytes,
                                                                  options_.environment});
        }
    }

    Async::Task<Response> SendAsync(Request request, std::stop_token token) override {
        return Run(shared_from_this(), std::move(request), std::move(token));
    }

private:
    // The parameters are taken by value because a coroutine keeps them in its frame; references
    // could dangle once SendAsync returns. Holding self keeps the client alive until the request
    // ends.
    static Async::Task<Response> Run(std::shared_ptr<PolicyClient> self, Request request,
                                     std::stop_token token) {
        Hop hop = FirstHop(request);
        if (token.stop_requested()) {
            throw Async::TaskCanceledError();
        }
        self->ChooseProxyOnce();
        bool watches = self->transport_->WatchesDeadlines();
        RequestStop stop(token, self->options_.timeout, watches);
        // With maxRedirects at 50 there are at most 51 exchanges: when followed is 50 the redirect
        // is no longer looked at, and that answer is returned as it is.
        for (int followed = 0;; ++followed) {
            WireRequest wire = self->ToWire(hop, stop.Deadline());
            if (watches && stop.Deadline() != SteadyClock::time_point::max()) {
                wire.onDeadline = stop.Expiry();
            }
            std::shared_ptr<Response> answer;
            std::exception_ptr failure;
            try {
                auto exchange = self->transport_->ExchangeAsync(std::move(wire), stop.Token());
                answer = co_await exchange;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Both tests are needed: the time-out may run out just as the exchange fails for
                // another reason, and that error is then passed on unchanged.
                if (stop.TimedOut() && Async::IsCancellation(failure)) {
                    ThrowRequestTimeout(self->options_.timeout);
                }
                std::rethrow_exception(failure);
            }
            // Stored before the next hop is built, so a cookie set by a redirect answer can go out
            // with the request that follows. It is stored under the address that answered, not the
            // target.
            self->cookies_.StoreFromAnswer(hop.url, answer->headers);
            std::optional<Hop> next;
            if (followed < self->options_.maxRedirects) {
                next = FollowRedirect(hop, *answer);
            }
            if (!next) {
                co_return std::move(*answer);
            }
            hop = std::move(*next);
        }
    }

    // The choice is made once, whatever the environment holds: a failure to read it is kept and
    // fails this request and every later one, rather than being tried again at each request.
    void ChooseProxyOnce() {
        // An exception leaving call_once would leave the flag unset and let the next request try
        // again, so it is caught inside. Both results are written only here and can be read
        // without a lock after the call.
        std::call_once(proxyOnce_, [this] {
            try {
                environmentProxy_ = EnvironmentProxy::FromEnvironment(options_.environment);
            } catch (...) {
                proxyFailure_ = NestedError(
                    HttpRequestError("The proxy settings could not be read from the environment."),
                    std::current_exception());
            }
        });
        if (proxyFailure_) {
            std::rethrow_exception(proxyFailure_);
        }
    }

    ProxyRoute RouteFor(const Url& url) const {
        // No variable gave a usable proxy, so the platform's settings decide. Once one did, an
        // address it does not cover goes direct and not to those settings.
        if (!environmentProxy_) {
            return ProxyRoute{ProxyRoute::Kind::System, {}};
        }
        if (auto proxy = environmentProxy_->ProxyFor(url)) {
            return ProxyRoute{ProxyRoute::Kind::Proxy, *proxy};
        }
        return ProxyRoute{ProxyRoute::Kind::Direct, {}};
    }

    WireRequest ToWire(const Hop& hop, SteadyClock::time_point deadline) {
        WireRequest wire;
        wire.method = hop.method;
        wire.url = hop.url;
        wire.headers = hop.headers;
        wire.body = hop.body;
        wire.proxy = RouteFor(hop.url);
        wire.deadline = deadline;
        std::string cookies = cookies_.CookieHeaderFor(hop.url);
        if (!cookies.empty()) {
            // The caller's own Cookie header is extended: a=1 from the caller and b=2 from the
            // store give a=1; b=2. The hop keeps its headers unchanged, so stored cookies do not
            // pile up from one redirect to the next.
            auto own = std::find_if(wire.headers.begin(), wire.headers.end(), [](const Header& h) {
                return EqualsIgnoreCase(h.name, "Cookie");
            });
            if (own != wire.headers.end()) {
                own->value += "; " + cookies;
            } else {
                wire.headers.push_back(Header{"Cookie", std::move(cookies)});
            }
        }
        return wire;
    }

    ClientOptions options_;
    std::shared_ptr<Transport> transport_;
    CookieStore cookies_;
    std::once_flag proxyOnce_;
    std::optional<EnvironmentProxy> environmentProxy_;
    std::exception_ptr proxyFailure_;
};

}  // namespace

// shared_from_this in SendAsync works only on an object owned by a shared_ptr, hence make_shared.
std::shared_ptr<Client> CreateClient(ClientOptions options) {
    return std::make_shared<PolicyClient>(std::move(options));
}

}  // namespace Http
