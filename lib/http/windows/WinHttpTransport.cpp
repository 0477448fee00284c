// The Windows transport: WinHTTP in synchronous mode, each exchange on a thread of its own.
// A stop or the time-out ends the exchange's task at once through ExchangeCompletion and closes
// the request handle, which ends the pending WinHTTP call on Windows. Under Wine that call keeps
// waiting, so every wait is also bounded by WinHTTP time-outs derived from the deadline; the
// thread then ends on its own and nobody waits for it but the transport's destructor.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/Errors.h"
#include "http/ResponseBuilder.h"
#include "http/Transport.h"
#include "http/detail/ExchangeCompletion.h"
#include "platform/WideText.h"

namespace Http {

namespace {

using Platform::Windows::ToUtf8;
using Platform::Windows::ToWide;

// The calls lose to our own timer: the client's time-out, not WinHTTP's, is what the caller sees.
constexpr auto WinHttpTimeoutSlack = std::chrono::seconds(2);
constexpr DWORD WineReceiveTimeoutError = 10060;   // WSAETIMEDOUT
constexpr DWORD WineConnectionResetError = 10054;  // WSAECONNRESET, where Windows says 12030

struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h = nullptr) : handle(h) {}
    ~InternetHandle() {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

// Strings that WinHTTP allocates for the caller.
struct GlobalText {
    LPWSTR text = nullptr;
    ~GlobalText() {
        if (text != nullptr) {
            GlobalFree(text);
        }
    }
};

std::exception_ptr WinHttpError(DWORD code, const char* call, const std::string& host,
                                const std::string& where, const std::string& url) {
    auto cause = std::make_exception_ptr(
        std::runtime_error("WinHTTP error " + std::to_string(code) + " in " + call));
    std::string message;
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            message = "The name of the host '" + host + "' could not be resolved.";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            message = "The connection to " + where + " could not be made.";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            message = "The TLS connection to " + where + " could not be established.";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WineConnectionResetError:
            message = "The connection to " + where + " ended before the whole answer arrived.";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            message = "The server at " + where + " sent a malformed answer.";
            break;
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            message = "The HTTP response headers length exceeded the set limit.";
            break;
        case ERROR_WINHTTP_TIMEOUT:
        case WineReceiveTimeoutError:
            message = "The connection to " + where + " timed out.";
            break;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return NestedError(InvalidUrlError("The address '" + url + "' is not valid."), cause);
        default:
            message = "The request to " + url + " failed.";
            break;
    }
    return NestedError(HttpRequestError(message), cause);
}

// The request handle and the one guard over it, closed once: by a stop (to end the pending call)
// or by the exchange. WinHTTP may give a closed handle's value to the next handle it opens, so no
// call may start on the value once it is closed: the exchange makes every call through Use(),
// which calls only while the handle is open. A stop closes the handle at once between two calls,
// or inside a call that WinHTTP has already entered (its status callback has come), which the
// close then ends; a stop that comes while a call is still on its way in leaves the close to the
// exchange, right after that call (bounded by the WinHTTP time-outs).
class PendingRequest {
public:
    explicit PendingRequest(std::shared_ptr<ExchangeCompletion> completion)
        : completion_(std::move(completion)) {}

    ExchangeCompletion& Completion() { return *completion_; }

    // False when the exchange was stopped before it got its handle.
    bool Adopt(HINTERNET request) {
        std::lock_guard lock(mutex_);
        if (closeWanted_) {
            WinHttpCloseHandle(request);
            closed_ = true;
            return false;
        }
        request_ = request;
        return true;
    }

    // Makes one call on the handle: false without calling when it is closed, otherwise what the
    // call returned. GetLastError() keeps the call's own error.
    template <typename Call>
    bool Use(Call&& call) {
        HINTERNET handle = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (closeWanted_ || request_ == nullptr) {
                return false;
            }
            calling_.store(Calling::OnItsWay);
            handle = request_;
        }
        BOOL ok = call(handle);
        DWORD error = GetLastError();
        {
            std::lock_guard lock(mutex_);
            calling_.store(Calling::No);
            if (closeWanted_) {
                CloseNow();
            }
        }
        SetLastError(error);
        return ok != FALSE;
    }

    // From the status callback: WinHTTP is inside a call on the handle. Takes no lock, since a
    // callback may come while a stop holds the guard to close the handle.
    void Entered() {
        Calling expected = Calling::OnItsWay;
        calling_.compare_exchange_strong(expected, Calling::Inside);
    }

    void Close() noexcept {
        std::lock_guard lock(mutex_);
        closeWanted_ = true;
        if (calling_.load() != Calling::OnItsWay) {
            CloseNow();
        }
    }

private:
    enum class Calling { No, OnItsWay, Inside };

    // Under mutex_.
    void CloseNow() noexcept {
        if (!closed_ && request_ != nullptr) {
            WinHttpCloseHandle(request_);
            closed_ = true;
        }
    }

    std::shared_ptr<ExchangeCompletion> completion_;
    std::mutex mutex_;
    HINTERNET request_ = nullptr;
    std::atomic<Calling> calling_{Calling::No};
    bool closeWanted_ = false;
    bool closed_ = false;
};

// The notifications that tell that a call is inside WinHTTP: sending and receiving give them as
// they begin to wait. A stop during a call that gives none closes the handle when it returns.
constexpr DWORD EnteredNotifications =
    WINHTTP_CALLBACK_FLAG_RESOLVE_NAME | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
    WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
    WINHTTP_CALLBACK_FLAG_DETECTING_PROXY | WINHTTP_CALLBACK_FLAG_INTERMEDIATE_RESPONSE;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (context == 0) {
        return;
    }
    auto* pending = reinterpret_cast<PendingRequest*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        pending->Completion().MarkRequestStarted();
    }
    pending->Entered();
}

// A proxy choice in WinHTTP's terms.
struct ProxySetting {
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring proxy;
    std::wstring bypass;
};

std::string DropScheme(const std::string& address) {
    auto separator = address.find("://");
    return separator == std::string::npos ? address : address.substr(separator + 3);
}

class WinHttpTransport final : public Transport,
                               public std::enable_shared_from_this<WinHttpTransport> {
public:
    explicit WinHttpTransport(TransportOptions options) : options_(std::move(options)) {
        session_.handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
        if (session_.handle == nullptr) {
            std::rethrow_exception(WinHttpError(GetLastError(), "WinHttpOpen", "", "", ""));
        }
        DWORD maxHeaders =
            static_cast<DWORD>(std::min<std::size_t>(options_.maxResponseHeaderBytes, 0x7FFFFFFF));
        WinHttpSetOption(session_.handle, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHeaders,
                         sizeof(maxHeaders));
        UseCurrentTls();
    }

    ~WinHttpTransport() override {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(workersMutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) {
            worker.thread.join();
        }
    }

    Async::Task<std::shared_ptr<Response>> ExchangeAsync(WireRequest request,
                                                         std::stop_token token) override {
        return Run(shared_from_this(), std::move(request), std::move(token));
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    static Async::Task<std::shared_ptr<Response>> Run(std::shared_ptr<WinHttpTransport> self,
                                                      WireRequest request, std::stop_token token) {
        if (token.stop_requested()) {
            throw Async::TaskCanceledError();
        }
        auto completion = std::make_shared<ExchangeCompletion>();
        auto pending = std::make_shared<PendingRequest>(completion);
        // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
        std::function<void()> start = [self, completion, pending, request]() {
            self->StartWorker(request, completion, pending);
        };
        std::function<void()> cancel = [pending] { pending->Close(); };
        ExchangeAwaiter exchange(completion, token, std::move(start), std::move(cancel));
        co_return co_await exchange;
    }

    void StartWorker(const WireRequest& request,
                     const std::shared_ptr<ExchangeCompletion>& completion,
                     const std::shared_ptr<PendingRequest>& pending) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(workersMutex_);
        // Join the threads of earlier exchanges that have ended.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->finished->load(std::memory_order_acquire)) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        std::thread thread([this, request, completion, pending, finished] {
            try {
                Exchange(request, *completion, *pending);
            } catch (...) {
                completion->Fail(std::current_exception());
            }
            finished->store(true, std::memory_order_release);
        });
        workers_.push_back(Worker{std::move(thread), std::move(finished)});
    }

    // TLS 1.2 and, where the system has it, TLS 1.3. Windows 7, 8 and Server 2008 R2/2012 offer
    // no TLS 1.2 unless asked; a system without TLS 1.3 refuses that flag, and then gets TLS 1.2
    // alone. A system that refuses even that keeps its own choice.
    void UseCurrentTls() {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (WinHttpSetOption(session_.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                             sizeof(protocols))) {
            return;
        }
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session_.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof(protocols));
    }

    static DWORD RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            return 0;  // no limit
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now() + WinHttpTimeoutSlack);
        return static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 0x7FFFFFFF));
    }

    ProxySetting ProxyFor(const WireRequest& request) {
        ProxySetting setting;
        switch (request.proxy.kind) {
            case ProxyRoute::Kind::Direct:
                return setting;
            case ProxyRoute::Kind::Proxy: {
                const std::string& address = request.proxy.address;
                if (address.rfind("http://", 0) != 0) {
                    throw HttpRequestError("The proxy '" + address +
                                           "' is not supported here: only HTTP proxies are.");
                }
                std::string hostPort = DropScheme(address);
                if (hostPort.find('@') != std::string::npos) {
                    throw HttpRequestError("The proxy '" + address +
                                           "' names credentials, which are not supported.");
                }
                setting.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                setting.proxy = ToWide(hostPort);
                return setting;
            }
            case ProxyRoute::Kind::System:
                return SystemProxyFor(request.url);
        }
        return setting;
    }

    // The account's Internet settings, read once; automatic detection and a configuration script
    // are evaluated for each address.
    ProxySetting SystemProxyFor(const Url& url) {
        std::call_once(systemOnce_, [this] {
            WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
            if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
                GlobalText autoConfig{config.lpszAutoConfigUrl};
                GlobalText proxy{config.lpszProxy};
                GlobalText bypass{config.lpszProxyBypass};
                autoDetect_ = config.fAutoDetect != FALSE;
                if (autoConfig.text != nullptr) {
                    autoConfigUrl_ = autoConfig.text;
                }
                if (proxy.text != nullptr && *proxy.text != L'\0') {
                    staticProxy_.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                    staticProxy_.proxy = proxy.text;
                    if (bypass.text != nullptr) {
                        staticProxy_.bypass = bypass.text;
                    }
                }
            }
        });
        if ((autoDetect_ && !autoDetectFailed_.load()) || !autoConfigUrl_.empty()) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (!autoConfigUrl_.empty()) {
                options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = autoConfigUrl_.c_str();
            }
            if (autoDetect_ && !autoDetectFailed_.load()) {
                options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            std::wstring wideUrl = ToWide(url.ToString());
            if (WinHttpGetProxyForUrl(session_.handle, wideUrl.c_str(), &options, &info)) {
                GlobalText proxy{info.lpszProxy};
                GlobalText bypass{info.lpszProxyBypass};
                ProxySetting found;
                if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.text != nullptr) {
                    found.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                    found.proxy = proxy.text;
                    if (bypass.text != nullptr) {
                        found.bypass = bypass.text;
                    }
                }
                return found;
            }
            if (GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) {
                autoDetectFailed_.store(true);  // no discovery service here: stop asking
            }
        }
        return staticProxy_;
    }

    void Exchange(const WireRequest& request, ExchangeCompletion& completion,
                  PendingRequest& pending) {
        const std::string where = request.url.host + ":" + std::to_string(request.url.port);
        const std::string url = request.url.ToString();
        auto fail = [&](const char* call) {
            completion.Fail(WinHttpError(GetLastError(), call, request.url.HostName(), where, url));
        };
        ProxySetting proxy = ProxyFor(request);
        if (completion.IsDone()) {
            return;
        }
        std::wstring host = ToWide(request.url.HostName());
        InternetHandle connection(WinHttpConnect(session_.handle, host.c_str(),
                                                 static_cast<INTERNET_PORT>(request.url.port), 0));
        if (connection.handle == nullptr) {
            return fail("WinHttpConnect");
        }
        std::wstring method = ToWide(request.method);
        std::wstring target = ToWide(request.url.Target());
        HINTERNET handle = WinHttpOpenRequest(
            connection.handle, method.c_str(), target.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, request.url.IsHttps() ? WINHTTP_FLAG_SECURE : 0);
        if (handle == nullptr) {
            return fail("WinHttpOpenRequest");
        }
        // From here every call on the handle goes through the guard; a stop closes the handle, and
        // the exchange closes it when it ends.
        if (!pending.Adopt(handle)) {
            return;
        }
        struct CloseAtEnd {
            PendingRequest& pending;
            ~CloseAtEnd() { pending.Close(); }
        } closeAtEnd{pending};

        DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
        DWORD maxHeaders =
            static_cast<DWORD>(std::min<std::size_t>(options_.maxResponseHeaderBytes, 0x7FFFFFFF));
        DWORD wait = RemainingMilliseconds(request.deadline);
        WINHTTP_PROXY_INFO proxyInfo{};
        proxyInfo.dwAccessType = proxy.accessType;
        proxyInfo.lpszProxy = proxy.proxy.empty() ? nullptr : proxy.proxy.data();
        proxyInfo.lpszProxyBypass = proxy.bypass.empty() ? nullptr : proxy.bypass.data();
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                                        sizeof(disabled));
            })) {
            return fail("WinHttpSetOption(WINHTTP_OPTION_DISABLE_FEATURE)");
        }
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &proxyInfo, sizeof(proxyInfo));
            })) {
            return fail("WinHttpSetOption(WINHTTP_OPTION_PROXY)");
        }
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpSetTimeouts(h, static_cast<int>(wait), static_cast<int>(wait),
                                          static_cast<int>(wait), static_cast<int>(wait));
            })) {
            return fail("WinHttpSetTimeouts");
        }
        // Best effort: the header limit is enforced on the answer again below, and a server that
        // asks for a client certificate fails the handshake either way.
        pending.Use([&](HINTERNET h) {
            return WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHeaders,
                                    sizeof(maxHeaders));
        });
        if (request.url.IsHttps()) {
            pending.Use([](HINTERNET h) {
                return WinHttpSetOption(h, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                        WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
            });
        }
        // Under Wine only this one bounds the wait for the answer's headers.
        pending.Use([&](HINTERNET h) {
            return WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait,
                                    sizeof(wait));
        });
        auto context = reinterpret_cast<DWORD_PTR>(&pending);
        pending.Use([&](HINTERNET h) {
            return WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) &&
                   WinHttpSetStatusCallback(h, OnStatus, EnteredNotifications, 0) !=
                       WINHTTP_INVALID_STATUS_CALLBACK;
        });

        std::wstring headers;
        for (const auto& header : request.headers) {
            headers += ToWide(header.name) + L": " + ToWide(header.value) + L"\r\n";
        }
        const std::string body = request.body.value_or(std::string());
        bool posting = request.body.has_value() || request.method == "POST";
        DWORD bodyLength = posting ? static_cast<DWORD>(body.size()) : 0;
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpSendRequest(
                    h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                    static_cast<DWORD>(headers.size()),
                    bodyLength == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                    bodyLength, bodyLength, context);
            })) {
            return fail("WinHttpSendRequest");
        }
        if (!pending.Use([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); })) {
            return fail("WinHttpReceiveResponse");
        }
        if (completion.IsDone()) {
            return;
        }

        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                           WINHTTP_NO_HEADER_INDEX);
            })) {
            return fail("WinHttpQueryHeaders");
        }
        ResponseBuilder builder(options_.maxResponseHeaderBytes, options_.maxResponseBodyBytes,
                                request.method != "HEAD");
        builder.BeginAnswer(static_cast<int>(status),
                            QueryText(pending, WINHTTP_QUERY_STATUS_TEXT));
        std::string raw = QueryText(pending, WINHTTP_QUERY_RAW_HEADERS_CRLF);
        // The first line is the status line; the header lines follow, the empty line ends them.
        std::size_t lineEnd = raw.find("\r\n");
        std::size_t pos = lineEnd == std::string::npos ? raw.size() : lineEnd + 2;
        while (pos < raw.size()) {
            std::size_t end = raw.find("\r\n", pos);
            if (end == std::string::npos) {
                end = raw.size();
            }
            if (end > pos) {
                builder.AddLine(std::string_view(raw).substr(pos, end - pos));
            }
            pos = end + 2;
        }
        builder.AddLine("\r\n");

        std::string buffer;
        for (;;) {
            DWORD available = 0;
            if (!pending.Use(
                    [&](HINTERNET h) { return WinHttpQueryDataAvailable(h, &available); })) {
                return fail("WinHttpQueryDataAvailable");
            }
            if (available == 0) {
                break;
            }
            buffer.resize(available);
            DWORD read = 0;
            if (!pending.Use([&](HINTERNET h) {
                    return WinHttpReadData(h, buffer.data(), available, &read);
                })) {
                return fail("WinHttpReadData");
            }
            if (read == 0) {
                break;
            }
            builder.AddBody(std::string_view(buffer.data(), read));
            if (completion.IsDone()) {
                return;
            }
        }
        completion.Complete(std::make_shared<Response>(builder.Finish()));
    }

    static std::string QueryText(PendingRequest& pending, DWORD what) {
        DWORD size = 0;
        bool sized = !pending.Use([&](HINTERNET h) {
            return WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX,
                                       WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        }) && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
        if (!sized || size == 0) {
            return {};
        }
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!pending.Use([&](HINTERNET h) {
                return WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                                           &size, WINHTTP_NO_HEADER_INDEX);
            })) {
            return {};
        }
        text.resize(size / sizeof(wchar_t));
        return ToUtf8(text);
    }

    TransportOptions options_;
    InternetHandle session_;
    std::mutex workersMutex_;
    std::vector<Worker> workers_;
    std::once_flag systemOnce_;
    bool autoDetect_ = false;
    std::wstring autoConfigUrl_;
    ProxySetting staticProxy_;
    std::atomic<bool> autoDetectFailed_{false};
};

}  // namespace

std::shared_ptr<Transport> CreatePlatformTransport(TransportOptions options) {
    return std::make_shared<WinHttpTransport>(std::move(options));
}

}  // namespace Http
