// The Linux transport: libcurl's multi interface, driven by one thread per transport. Requests
// and cancellations reach that thread through a queue and a wake-up counter; answers go back
// through ExchangeCompletion, which resumes the waiting coroutine on the shared pool, or on this
// thread when it has nothing else to do (CurlEngine::Finish). Every TLS connection is checked
// against one TrustStore, parsed once rather than at every handshake.

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/ThreadPool.h"
#include "http/Errors.h"
#include "http/ResponseBuilder.h"
#include "http/Transport.h"
#include "http/detail/ExchangeCompletion.h"
#include "http/posix/TrustStore.h"
#include "platform/Environment.h"
#include "platform/ThreadSignals.h"
#include "text/Ascii.h"

namespace Http {

namespace {

constexpr long MaxIdleConnectionSeconds = 60;
constexpr long MaxCachedConnections = 8;
// The service makes one request at a time; a few more cover a request made while a stopped one
// is still being taken out of the multi handle.
constexpr std::size_t MaxIdleTransfers = 4;
// With nothing to do the thread sleeps until woken; curl shortens the wait when it has timers,
// and so does the nearest deadline of an exchange.
constexpr int IdleWaitMilliseconds = 24 * 60 * 60 * 1000;
// The client's time-out bounds the connect; curl's own default (300 s) must not cut in first.
constexpr long ConnectTimeoutMilliseconds = 0x7FFFFFFF;
// The most of request line and headers that libcurl sends whole: over TLS, 7.88 sends the first
// 128 KiB of a longer head and then waits until the time-out; in plain text it builds no head
// over 1 MiB ("out of memory"), and it takes no address over 8,000,000 bytes ("bad argument").
constexpr std::size_t MaxRequestHeadBytes = 128 * 1024;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void InitializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (result != CURLE_OK) {
            throw HttpRequestError(std::string("The HTTP transport could not be initialised: ") +
                                   curl_easy_strerror(result) + ".");
        }
    });
}

template <typename T>
void SetOption(CURL* easy, CURLoption option, T value) {
    CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) {
        throw HttpRequestError(std::string("The HTTP transport could not be set up: ") +
                               curl_easy_strerror(result) + ".");
    }
}

// One exchange on its way, and the easy handle that carries it. The handle and its fixed options
// outlive the exchange: a finished transfer waits in the engine's idle set for the next exchange,
// which sets only what differs from one request to the next (CurlTransport::Prepare). Owned by
// the curl thread while it is in the multi handle.
struct Transfer {
    // For the handle's life.
    EasyHandle easy;
    // The trust store's load that the exchange's TLS connections are checked against, and the
    // one that the TLS sessions that libcurl keeps in the handle were checked against (null
    // while it keeps none); see TrustFor.
    std::shared_ptr<const TrustStore::Loaded> trusted;
    std::shared_ptr<const TrustStore::Loaded> sessionsTrusted;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    // For one exchange.
    std::uint64_t id = 0;
    HeaderList headers;
    std::string url;
    std::string host;       // for messages
    std::string authority;  // host:port, for messages
    std::string body;
    std::string proxy;
    ResponseBuilder builder{0, 0, false};
    bool idempotent = false;  // GET and the like, which may go once more (see OnRequestReady)
    int starts = 0;           // how often OnRequestReady was called
    std::exception_ptr callbackError;  // why a callback stopped the transfer
    std::shared_ptr<ExchangeCompletion> completion;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<void()> onDeadline;  // called by the curl thread once the deadline has passed
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->completion->IsDone()) {
        return 0;  // cancelled: end the transfer now
    }
    try {
        transfer->builder.AddLine(std::string_view(data, bytes));
    } catch (...) {
        transfer->callbackError = std::current_exception();
        return 0;
    }
    return bytes;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->completion->IsDone()) {
        return bytes == 0 ? 1 : 0;
    }
    try {
        transfer->builder.AddBody(std::string_view(data, bytes));
    } catch (...) {
        transfer->callbackError = std::current_exception();
        return bytes == 0 ? 1 : 0;
    }
    return bytes;
}

std::string EndedEarlyMessage(const Transfer& transfer) {
    return "The connection to " + transfer.authority + " ended before the whole answer arrived.";
}

// Called once the connection is ready, just before the request goes out. libcurl calls it again
// when it repeats the request on a new connection because a reused one ended before any byte of
// the answer (a server closing an idle connection just as it was reused). A POST may already
// have reached the server and is not idempotent: it fails instead of going a second time. An
// idempotent request keeps that one repetition, so that such a race costs no failed lookup
// (nor the needless update that a failed record lookup leads to), and no further one.
int OnRequestReady(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (++transfer->starts > (transfer->idempotent ? 2 : 1)) {
        transfer->callbackError = NestedError(
            HttpRequestError(EndedEarlyMessage(*transfer)),
            std::make_exception_ptr(std::runtime_error(
                "The reused connection ended without an answer after the request had been sent; "
                "the request is not sent again.")));
        return CURL_PREREQFUNC_ABORT;
    }
    transfer->completion->MarkRequestStarted();
    return CURL_PREREQFUNC_OK;
}

// Called for each new TLS connection (to the server, or to an HTTPS proxy) once libcurl has set
// up its context, which then checks the peer against the shared store instead of its own.
CURLcode OnSslContext(CURL*, void* context, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string failure;
    if (TrustStore::Install(transfer->trusted, static_cast<ssl_ctx_st*>(context), failure)) {
        return CURLE_OK;
    }
    transfer->callbackError =
        NestedError(HttpRequestError("The TLS connection to " + transfer->authority +
                                     " could not be established."),
                    std::make_exception_ptr(std::runtime_error(failure)));
    return CURLE_SSL_CACERT_BADFILE;
}

// RFC 9110, section 9.2.2.
bool IsIdempotent(const std::string& method) {
    for (const char* name : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (method == name) {
            return true;
        }
    }
    return false;
}

std::exception_ptr TransferError(const Transfer& transfer, CURLcode code) {
    std::string detail = "libcurl error " + std::to_string(static_cast<int>(code)) + " (" +
                         curl_easy_strerror(code) + ")";
    if (transfer.errorBuffer[0] != '\0') {
        detail += ": " + std::string(transfer.errorBuffer.data());
    }
    auto cause = std::make_exception_ptr(std::runtime_error(detail));
    const std::string& where = transfer.authority;
    std::string message;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            message = "The name of the host '" + transfer.host + "' could not be resolved.";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            message = "The name of the proxy '" + transfer.proxy + "' could not be resolved.";
            break;
        case CURLE_COULDNT_CONNECT:
            message = "The connection to " + where + " could not be made.";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            message = "The TLS connection to " + where + " could not be established.";
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            message = EndedEarlyMessage(transfer);
            break;
        case CURLE_SEND_ERROR:
            message = "The request could not be sent to " + where + ".";
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            message = "The server at " + where + " sent a malformed answer.";
            break;
        case CURLE_URL_MALFORMAT:
            return NestedError(InvalidUrlError("The address '" + transfer.url + "' is not valid."),
                               cause);
        case CURLE_OPERATION_TIMEDOUT:
            message = "The connection to " + where + " timed out.";
            break;
        default:
            message = "The request to " + transfer.url + " failed.";
            break;
    }
    return NestedError(HttpRequestError(message), cause);
}

// What every exchange of a handle shares; set when the handle is made, and again after a reset.
void SetFixedOptions(Transfer& transfer) {
    CURL* easy = transfer.easy.get();
    void* self = static_cast<void*>(&transfer);
    SetOption(easy, CURLOPT_PRIVATE, self);
    SetOption(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
    SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(easy, CURLOPT_PATH_AS_IS, 1L);  // the URL is normalised already
    SetOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SetOption(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer removed while its name is being resolved must not hold up the engine's
    // thread until the lookup ends; the lookup's thread is left to finish on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(easy, CURLOPT_MAXAGE_CONN, MaxIdleConnectionSeconds);
    SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMilliseconds);
    SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no CA file or folder itself (it would parse the file at every handshake):
    // OnSslContext hands it the shared store. Resumed TLS sessions skip the check of the
    // certificate against that store: TrustFor allows them for each exchange, or not.
    SetOption(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    SetOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    SetOption(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    SetOption(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    SetOption(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    SetOption(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    SetOption(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    SetOption(easy, CURLOPT_SSL_CTX_DATA, self);
    // The proxy is always chosen by the client; libcurl applies no rules of its own.
    SetOption(easy, CURLOPT_NOPROXY, "");
    SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    SetOption(easy, CURLOPT_HEADERDATA, self);
    SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOption(easy, CURLOPT_WRITEDATA, self);
    SetOption(easy, CURLOPT_PREREQFUNCTION, &OnRequestReady);
    SetOption(easy, CURLOPT_PREREQDATA, self);
}

std::shared_ptr<Transfer> NewTransfer() {
    auto transfer = std::make_shared<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) {
        throw HttpRequestError("The HTTP transport could not create a request.");
    }
    SetFixedOptions(*transfer);
    return transfer;
}

// Before an exchange starts, on its transfer (out of the multi handle): its TLS connections are
// checked against `loaded`, the trust store's newest load. libcurl resumes the TLS sessions that
// it keeps in the handle, skipping the certificate check; they are only allowed while they were
// checked against that same load. Sessions of an older load go with the handle: a duplicate has
// all of its options and none of its sessions. Without a duplicate (no memory for one), the
// exchange resumes and keeps no session.
void TrustFor(Transfer& transfer, std::shared_ptr<const TrustStore::Loaded> loaded) noexcept {
    bool sessions = loaded != nullptr;
    if (sessions && transfer.sessionsTrusted != loaded) {
        if (transfer.sessionsTrusted) {
            CURL* fresh = curl_easy_duphandle(transfer.easy.get());
            sessions = fresh != nullptr;
            if (sessions) {
                transfer.easy.reset(fresh);
            }
        }
        if (sessions) {
            transfer.sessionsTrusted = loaded;
        }
    }
    curl_easy_setopt(transfer.easy.get(), CURLOPT_SSL_SESSIONID_CACHE, sessions ? 1L : 0L);
    transfer.trusted = std::move(loaded);
}

class CurlEngine {
public:
    CurlEngine() : multi_(curl_multi_init()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (multi_ == nullptr || wake_ < 0) {
            if (multi_ != nullptr) {
                curl_multi_cleanup(multi_);
            }
            if (wake_ >= 0) {
                close(wake_);
            }
            throw HttpRequestError("The HTTP transport could not be created.");
        }
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MaxCachedConnections);
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            curl_multi_cleanup(multi_);
            close(wake_);
            throw;
        }
    }

    ~CurlEngine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        commandArrived_.notify_one();
        Wake();
        thread_.join();
        idle_.clear();
        curl_multi_cleanup(multi_);
        close(wake_);
    }

    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    void Submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            additions_.push_back(std::move(transfer));
        }
        if (OnOwnThread()) {
            return;  // from a continuation that this thread runs: it looks again before it waits
        }
        commandArrived_.notify_one();
        Wake();
    }

    // True on the engine's own thread, in a continuation that it runs (see Finish).
    bool OnOwnThread() const noexcept { return runningOn_ == this; }

    // On the engine's thread: true when the connection that the last transfer left is there and
    // fit for the next request.
    //
    // libcurl takes a kept connection for alive as long as bytes wait on it, and a TLS close
    // alert is such bytes: a server that ends an answer with one and closes, without saying so
    // in a header, would get the next request on a connection that no longer reads, where a POST
    // is lost and, not being sent again, fails. Nothing but the server's close may arrive on an
    // idle HTTP/1.1 connection, so anything to read or a hang-up means the connection is over.
    // Its socket is then shut down and emptied, so that libcurl's own check finds it closed: it
    // closes the connection and takes another one, and the dead one cannot come back later (as
    // it would if the request only asked for a fresh connection and left it in the cache).
    bool KeptConnectionIsLive() noexcept {
        struct stat status {};
        if (kept_.socket == CURL_SOCKET_BAD || ::fstat(kept_.socket, &status) != 0 ||
            !S_ISSOCK(status.st_mode) || status.st_ino != kept_.inode) {
            kept_ = KeptConnection{};
            return false;  // none, or libcurl has closed it already
        }
        pollfd entry{kept_.socket, POLLIN | POLLRDHUP, 0};
        int polled = ::poll(&entry, 1, 0);
        if (polled == 0) {
            kept_.live = true;
            return true;  // idle and open
        }
        KeptConnection kept = std::exchange(kept_, KeptConnection{});
        if (polled < 0) {
            return false;  // cannot be told: left to libcurl
        }
        ::shutdown(kept.socket, SHUT_RDWR);
        // Bounded: a server that goes on sending must not hold this thread. libcurl then takes
        // the connection once more, but nothing can be sent on it any longer.
        std::array<char, 4096> sink;
        for (int i = 0; i < 16; ++i) {
            if (::recv(kept.socket, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
                break;
            }
        }
        return false;
    }

    // A transfer that an earlier exchange left, or null.
    std::shared_ptr<Transfer> TakeIdle() {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) {
            return nullptr;
        }
        std::shared_ptr<Transfer> transfer = std::move(idle_.back());
        idle_.pop_back();
        return transfer;
    }

    void Cancel(std::uint64_t id) noexcept {
        try {
            std::lock_guard lock(mutex_);
            cancellations_.push_back(id);
        } catch (...) {
            // Without memory to queue it the transfer runs on, but its task has already ended.
        }
        commandArrived_.notify_one();
        Wake();
    }

private:
    // Ends the thread's wait for the network at once: one write to a counter, cheaper than
    // curl_multi_wakeup's socket pair.
    void Wake() noexcept {
        std::uint64_t one = 1;
        // EAGAIN: the counter is full, so the thread is woken already.
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void Run() {
        Platform::KeepStopSignalsAwayFromThisThread();  // also for curl's resolver threads
        runningOn_ = this;
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> additions;
            std::vector<std::uint64_t> cancellations;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                additions.swap(additions_);
                cancellations.swap(cancellations_);
                stopping = stopping_;
            }
            if (!additions.empty()) {
                // Ends one that the server has closed (unless a request made on this thread has
                // just found it live). From here on a new transfer may be using it, where bytes
                // to read are its answer: it is not looked at again.
                if (!kept_.live) {
                    KeptConnectionIsLive();
                }
                kept_ = KeptConnection{};
            }
            for (auto& transfer : additions) {
                if (transfer->completion->IsDone()) {
                    KeepIdle(std::move(transfer), true);  // stopped before it got here
                    continue;
                }
                CURLMcode added = curl_multi_add_handle(multi_, transfer->easy.get());
                if (added != CURLM_OK) {
                    transfer->completion->Fail(std::make_exception_ptr(
                        HttpRequestError(std::string("The request could not be started: ") +
                                         curl_multi_strerror(added) + ".")));
                    continue;  // not used again
                }
                std::uint64_t id = transfer->id;
                active_.emplace(id, std::move(transfer));
            }
            for (std::uint64_t id : cancellations) {
                Remove(id);
            }
            if (stopping) {
                for (auto& [id, transfer] : active_) {
                    curl_multi_remove_handle(multi_, transfer->easy.get());
                    transfer->completion->Fail(std::make_exception_ptr(
                        HttpRequestError("The HTTP client was shut down during the request.")));
                }
                active_.clear();
                return;
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL* easy = message->easy_handle;
                CURLcode result = message->data.result;  // read before the handle leaves
                Transfer* transfer = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
                auto found = active_.find(transfer->id);
                std::shared_ptr<Transfer> owned = std::move(found->second);
                active_.erase(found);
                NoteKeptConnection(easy);
                curl_multi_remove_handle(multi_, easy);
                Finish(std::move(owned), result);
            }
            if (!continuations_.empty()) {
                RunContinuations();
                continue;  // they may have made the next request
            }
            curl_waitfd woken{wake_, CURL_WAIT_POLLIN, 0};
            CURLMcode polled = curl_multi_poll(multi_, &woken, 1, ExpireDeadlines(), nullptr);
            if ((woken.revents & CURL_WAIT_POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t drained = read(wake_, &count, sizeof count);
            }
            if (polled != CURLM_OK) {
                WaitAfterPollFailure(polled);
            }
        }
    }

    // The multi handle can no longer wait: fail what runs and sleep until told something new,
    // rather than spin.
    void WaitAfterPollFailure(CURLMcode failure) {
        for (auto& [id, transfer] : active_) {
            curl_multi_remove_handle(multi_, transfer->easy.get());
            transfer->completion->Fail(std::make_exception_ptr(
                HttpRequestError(std::string("The HTTP transport cannot wait for the network: ") +
                                 curl_multi_strerror(failure) + ".")));
        }
        active_.clear();
        std::unique_lock lock(mutex_);
        commandArrived_.wait(
            lock, [this] { return stopping_ || !additions_.empty() || !cancellations_.empty(); });
    }

    // Tells the client of each exchange whose deadline has passed, which then stops it through
    // its token (the cancellation comes back here as a command), and says how long the thread
    // may wait for the network until the next deadline.
    int ExpireDeadlines() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [id, transfer] : active_) {
            if (!transfer->onDeadline) {
                continue;
            }
            if (transfer->deadline <= now) {
                std::exchange(transfer->onDeadline, nullptr)();
            } else {
                next = std::min(next, transfer->deadline);
            }
        }
        if (next == Clock::time_point::max()) {
            return IdleWaitMilliseconds;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::min<decltype(wait)>(wait, IdleWaitMilliseconds));
    }

    // Called while the handle is still in the multi handle, the only time libcurl tells which
    // connection it has left in the cache. The socket's inode tells it later from another socket
    // that got the same number after libcurl had closed this one.
    void NoteKeptConnection(CURL* easy) noexcept {
        kept_ = KeptConnection{};
        curl_socket_t socket = CURL_SOCKET_BAD;
        struct stat status {};
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD && ::fstat(socket, &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            kept_ = KeptConnection{socket, status.st_ino};
        }
    }

    void Remove(std::uint64_t id) {
        auto found = active_.find(id);
        if (found != active_.end()) {
            std::shared_ptr<Transfer> transfer = std::move(found->second);
            active_.erase(found);
            curl_multi_remove_handle(multi_, transfer->easy.get());
            KeepIdle(std::move(transfer), false);
        }
    }

    // The transfer goes back to the idle set before its exchange completes, so that the request
    // that the waiting coroutine makes next finds it there.
    //
    // An answer that arrives while no other transfer runs goes on with its waiter on this
    // thread (RunContinuations) rather than on the pool: the pass's next request then starts
    // here without a hand-off to another thread and back. Safe: the thread has nothing else to
    // attend to meanwhile; a stop does not come through here; what blocks on files (the
    // worker's file steps, the trust store's checks: see CurlTransport::Run) moves to the pool
    // on its own. Failures go through the pool, as does everything else that ends an exchange.
    void Finish(std::shared_ptr<Transfer> transfer, CURLcode result) {
        std::shared_ptr<ExchangeCompletion> completion = transfer->completion;
        bool clean = result == CURLE_OK && transfer->starts == 1 && !transfer->callbackError;
        std::shared_ptr<Response> response;
        std::exception_ptr error;
        if (completion->IsDone()) {
            clean = false;
        } else if (transfer->callbackError) {
            error = std::exchange(transfer->callbackError, nullptr);
        } else if (result != CURLE_OK) {
            error = TransferError(*transfer, result);
        } else {
            try {
                response = std::make_shared<Response>(transfer->builder.Finish());
            } catch (...) {
                error = std::current_exception();
            }
        }
        KeepIdle(std::move(transfer), clean);
        if (error) {
            completion->Fail(std::move(error));
        } else if (response && active_.empty()) {
            Async::ThreadPool::KeepPostsHere here(Async::ThreadPool::Shared(), continuations_);
            completion->Complete(std::move(response));
        } else if (response) {
            completion->Complete(std::move(response));
        }
    }

    void RunContinuations() noexcept {
        std::vector<std::function<void()>> continuations;
        continuations.swap(continuations_);
        for (auto& continuation : continuations) {
            try {
                continuation();
            } catch (...) {
                // a resumed coroutine keeps its own failure; nothing may leave this thread
            }
        }
    }

    // Curl thread, for a transfer out of the multi handle. libcurl counts the repetitions of a
    // request on a new connection (after a reused one ended without an answer) over a handle's
    // whole life, and after the fifth it fails the request instead. A reset clears that count:
    // a transfer that may have been repeated, or ended any other way than cleanly at its first
    // try, is reset before it serves again. What the exchange held is let go either way.
    void KeepIdle(std::shared_ptr<Transfer> transfer, bool clean) noexcept {
        transfer->completion.reset();
        transfer->onDeadline = nullptr;
        transfer->callbackError = nullptr;
        transfer->builder = ResponseBuilder(0, 0, false);
        std::string().swap(transfer->body);
        try {
            if (!clean) {
                curl_easy_reset(transfer->easy.get());
                transfer->headers.reset();
                SetFixedOptions(*transfer);
            }
            std::lock_guard lock(mutex_);
            if (idle_.size() < MaxIdleTransfers) {
                idle_.push_back(std::move(transfer));
            }
        } catch (...) {
            // Not kept: the handle is let go with the transfer.
        }
    }

    CURLM* multi_;
    int wake_;  // an eventfd that the thread waits for beside the network (see Wake)
    std::mutex mutex_;
    std::condition_variable commandArrived_;  // only waited on after a failed poll
    std::vector<std::shared_ptr<Transfer>> additions_;
    std::vector<std::uint64_t> cancellations_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Transfer>> idle_;  // configured, out of the multi handle
    std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> active_;  // curl thread only
    // Curl thread only: waiters of exchanges that ended here, to go on here (see Finish).
    std::vector<std::function<void()>> continuations_;
    static inline thread_local const CurlEngine* runningOn_ = nullptr;
    // The connection that the last finished transfer left for the next one; curl thread only.
    struct KeptConnection {
        curl_socket_t socket = CURL_SOCKET_BAD;
        ino_t inode = 0;
        bool live = false;  // found so since the last transfer ended
    };
    KeptConnection kept_;
    std::thread thread_;
};

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (EqualsIgnoreCase(header.name, name)) {
            return true;
        }
    }
    return false;
}

void Append(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        throw std::bad_alloc();
    }
    list.release();
    list.reset(extended);
}

// At least what libcurl puts before the body: the request line (the address in full, as it goes
// to a proxy), Host, our headers, Content-Length and the empty line.
std::size_t RequestHeadBytes(const WireRequest& request) {
    std::size_t bytes =
        request.method.size() + request.url.ToString().size() + request.url.Authority().size() + 64;
    for (const auto& header : request.headers) {
        bytes += header.name.size() + header.value.size() + 4;
    }
    return bytes;
}

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
public:
    explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
        InitializeCurlOnce();
        engine_ = std::make_unique<CurlEngine>();
    }

    ~CurlTransport() override {
        if (engine_ && engine_->OnOwnThread()) {
            // The last reference went in a continuation that the engine's own thread runs, and
            // that thread cannot wait for its own end: a pool thread ends the engine, then the
            // store that the engine's connections use.
            // Moved into the work, not copied: a copy left here would be the last one whenever
            // the pool thread is quicker, and end the engine on its own thread after all.
            std::shared_ptr<CurlEngine> engine(std::move(engine_));
            std::shared_ptr<TrustStore> trust(std::move(trust_));
            Async::ThreadPool::Shared().Post(
                [engine = std::move(engine), trust = std::move(trust)]() mutable {
                    engine.reset();
                    trust.reset();
                });
        }
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Async::Task<std::shared_ptr<Response>> ExchangeAsync(WireRequest request,
                                                         std::stop_token token) override {
        return Run(shared_from_this(), std::move(request), std::move(token));
    }

    bool WatchesDeadlines() const noexcept override { return true; }

private:
    static Async::Task<std::shared_ptr<Response>> Run(std::shared_ptr<CurlTransport> self,
                                                      WireRequest request, std::stop_token token) {
        if (token.stop_requested()) {
            throw Async::TaskCanceledError();
        }
        TrustStore& trust = self->Trust();
        auto completion = std::make_shared<ExchangeCompletion>();
        std::shared_ptr<Transfer> transfer = self->Prepare(request, completion);
        bool tls =
            request.url.IsHttps() || Text::StartsWithIgnoreAsciiCase(transfer->proxy, "https:");
        std::uint64_t id = transfer->id;
        CurlEngine* engine = self->engine_.get();
        // The store's check looks at its files, which the HTTP thread must not. A request made
        // there (by a continuation that it runs) needs no store while the connection kept for it
        // is live, and the request before it has checked the store: the check moves to the pool
        // with the request only when a handshake may follow.
        enum class TrustStep { Ready, Load, CheckOnPool };
        TrustStep step = TrustStep::Ready;
        if (tls && engine->OnOwnThread()) {
            if (!self->trustChecked_.load(std::memory_order_acquire) ||
                !engine->KeptConnectionIsLive()) {
                step = TrustStep::CheckOnPool;
            }
        } else if (tls) {
            step = trust.NeedsLoad() ? TrustStep::Load : TrustStep::Ready;
            if (step == TrustStep::Ready) {
                self->trustChecked_.store(true, std::memory_order_release);
            }
        }
        // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
        std::function<void()> start = [self, step, transfer = std::move(transfer)]() mutable {
            if (step == TrustStep::Ready) {
                self->Submit(std::move(transfer));
                return;
            }
            // The parse takes a while and reads files, so it runs on the pool, not on the HTTP
            // thread; a stop meanwhile still ends the exchange at once.
            Async::ThreadPool::Shared().Post(
                [self, step, transfer = std::move(transfer)]() mutable {
                    if (step == TrustStep::Load || self->trust_->NeedsLoad()) {
                        self->trust_->Load();
                    }
                    self->trustChecked_.store(true, std::memory_order_release);
                    self->Submit(std::move(transfer));
                });
        };
        std::function<void()> cancel = [engine, id] { engine->Cancel(id); };
        ExchangeAwaiter exchange(completion, token, std::move(start), std::move(cancel));
        co_return co_await exchange;
    }

    void Submit(std::shared_ptr<Transfer> transfer) {
        TrustFor(*transfer, trust_->Current());
        engine_->Submit(std::move(transfer));
    }

    // Made at the first exchange: SSL_CERT_FILE and SSL_CERT_DIR when set, otherwise the CA
    // file and folder that libcurl was built to use.
    TrustStore& Trust() {
        std::call_once(trustOnce_, [this] {
            auto read = [this](const std::string& name) -> std::optional<std::string> {
                auto value = options_.environment ? options_.environment(name)
                                                  : Platform::ReadEnvironmentVariable(name);
                return value && !value->empty() ? value : std::nullopt;
            };
            auto file = read("SSL_CERT_FILE");
            auto directory = read("SSL_CERT_DIR");
            if (!file || !directory) {
                EasyHandle probe(curl_easy_init());
                auto builtIn = [&probe](CURLINFO what) -> std::optional<std::string> {
                    char* path = nullptr;
                    if (probe && curl_easy_getinfo(probe.get(), what, &path) == CURLE_OK &&
                        path != nullptr) {
                        return std::string(path);
                    }
                    return std::nullopt;
                };
                if (!file) {
                    file = builtIn(CURLINFO_CAINFO);
                }
                if (!directory) {
                    directory = builtIn(CURLINFO_CAPATH);
                }
            }
            trust_ = std::make_unique<TrustStore>(std::move(file), std::move(directory),
                                                  options_.trustStoreRecheckInterval);
        });
        return *trust_;
    }

    std::shared_ptr<Transfer> Prepare(const WireRequest& request,
                                      const std::shared_ptr<ExchangeCompletion>& completion) {
        if (std::size_t bytes = RequestHeadBytes(request); bytes > MaxRequestHeadBytes) {
            throw HttpRequestError(
                "The address is too long for the HTTP transport: the request would take " +
                std::to_string(bytes) + " bytes before its body, and at most " +
                std::to_string(MaxRequestHeadBytes) + " can be sent.");
        }
        std::shared_ptr<Transfer> transfer = engine_->TakeIdle();
        if (!transfer) {
            transfer = NewTransfer();
        }
        // From here on a failure drops the transfer, half set up as it is.
        bool head = request.method == "HEAD";
        transfer->builder =
            ResponseBuilder(options_.maxResponseHeaderBytes, options_.maxResponseBodyBytes, !head);
        transfer->id = nextId_.fetch_add(1, std::memory_order_relaxed);
        transfer->completion = completion;
        transfer->url = request.url.ToString();
        transfer->host = request.url.HostName();
        transfer->authority = request.url.host + ":" + std::to_string(request.url.port);
        transfer->idempotent = IsIdempotent(request.method);
        transfer->starts = 0;
        transfer->errorBuffer[0] = '\0';
        transfer->deadline = request.deadline;
        transfer->onDeadline = request.onDeadline;
        CURL* easy = transfer->easy.get();
        SetOption(easy, CURLOPT_URL, transfer->url.c_str());
        transfer->proxy.clear();
        if (request.proxy.kind == ProxyRoute::Kind::Proxy) {
            transfer->proxy = request.proxy.address;
        }
        SetOption(easy, CURLOPT_PROXY, transfer->proxy.c_str());

        // Each request sets its method in full, whatever the handle's last one was: HTTPGET
        // and POST also undo an earlier NOBODY.
        bool posting = false;
        const char* customMethod = nullptr;
        if (head) {
            SetOption(easy, CURLOPT_NOBODY, 1L);
        } else if (request.body || request.method == "POST") {
            posting = true;
            transfer->body = request.body.value_or(std::string());
            SetOption(easy, CURLOPT_POST, 1L);
            SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(transfer->body.size()));
            SetOption(easy, CURLOPT_POSTFIELDS, transfer->body.data());
            if (request.method != "POST") {
                customMethod = request.method.c_str();
            }
        } else {
            SetOption(easy, CURLOPT_HTTPGET, 1L);
            if (request.method != "GET") {
                customMethod = request.method.c_str();
            }
        }
        SetOption(easy, CURLOPT_CUSTOMREQUEST, customMethod);

        HeaderList headers;
        for (const auto& header : request.headers) {
            // "Name;" is how libcurl sends a header with an empty value.
            Append(headers,
                   header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // "Name:" removes what libcurl would otherwise add on its own.
        if (!HasHeader(request.headers, "Accept")) {
            Append(headers, "Accept:");
        }
        if (!HasHeader(request.headers, "Expect")) {
            Append(headers, "Expect:");
        }
        if (posting && !HasHeader(request.headers, "Content-Type")) {
            Append(headers, "Content-Type:");
        }
        SetOption(easy, CURLOPT_HTTPHEADER, headers.get());
        transfer->headers = std::move(headers);
        return transfer;
    }

    TransportOptions options_;
    std::once_flag trustOnce_;
    std::unique_ptr<TrustStore> trust_;  // outlives the engine, whose thread uses it
    // The store has been checked or parsed on another thread than the HTTP one (see Run).
    std::atomic<bool> trustChecked_{false};
    std::unique_ptr<CurlEngine> engine_;
    std::atomic<std::uint64_t> nextId_{1};
};

}  // namespace

std::shared_ptr<Transport> CreatePlatformTransport(TransportOptions options) {
    return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace Http
