#pragma once

// FakeDnsApi: runs tests/support/fake_dns_api.py as a child process and drives it (Linux only).
//
// The server listens on 127.0.0.1 with HTTPS (HTTP/1.1, keep-alive), using a certificate for
// DNS:localhost and IP:127.0.0.1 signed by a CA made for this instance. Trust CaFile() in the
// client under test (for a program: SSL_CERT_FILE=CaFile()).
//
//     TestSupport::FakeDnsApi api;                      // starts the server (about 0.3 s)
//     api.Route("GET", "/api/Dns/current-ip", {TestSupport::FakeResponse::Text(200, "1.2.3.4")});
//     api.Route("*", "/api/Dns", TestSupport::FakeResponse{.status = 500, .omitReason = true});
//                                                       // any method; status line "HTTP/1.1 500"
//     ... run the client against api.BaseAddress() + "/api/Dns/current-ip" ...
//     auto requests = api.Requests();                   // every request, in order
//     EXPECT_EQ(requests[0].Header("host"), "127.0.0.1:" + std::to_string(api.Port()));
//
// Behaviour worth knowing:
// - Routes match the method exactly ("*" or "" for any; an exact-method route wins) and the raw
//   request target exactly, query included. Responses are served in order; the last repeats.
//   Unknown targets answer 404 "Not Found". Setting a route again replaces it.
// - A request is recorded as soon as its headers and body have arrived, before any delay, so
//   requests that the client cancels while waiting are still there.
// - ConnectionCount() counts accepted TCP connections, HandshakeCount() completed TLS handshakes;
//   Clear() resets them along with routes and requests. RecordedRequest::connection tells which
//   connection carried a request.
// - Listen(kind) opens further listeners sharing routes and records: an untrusted (self-signed)
//   certificate, one for the wrong host name, or plain HTTP, which also tunnels CONNECT to
//   127.0.0.1 (a minimal proxy for proxy tests).
// - Create the fixture on the test's main thread: the server ends when the thread that started it
//   ends (and when this process ends, crashes included: its stdin then reaches end of file).
// - Every method throws std::runtime_error when the server refuses a command or stops answering.
//   Methods may be called from several threads; commands are serialised.
// - Set the environment variable VT_FAKE_DNS_API_VERBOSE=1 to have the server log each request
//   on stderr.
//
// The wire protocol (one JSON command per line) is documented at the top of fake_dns_api.py;
// Command() sends any of them as it stands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TestSupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of the server. Every field is optional; the defaults give "HTTP/1.1 200 OK" with a
// correct Content-Length and an empty body. All strings here and in RecordedRequest are bytes,
// sent or recorded exactly as they are (a UTF-8 "é" is the two bytes C3 A9 on the wire).
struct FakeResponse {
    int status = 200;
    // Unset: the standard phrase of the status ("Unknown" for unusual codes). Any text, "" and
    // blanks included, follows the code after one blank.
    std::optional<std::string> reason{};
    // The status line ends right after the three digits ("HTTP/1.1 500"); overrides reason.
    bool omitReason = false;
    HeaderList headers{};  // in order, duplicates allowed
    std::optional<std::string> contentType{};
    std::vector<std::string> setCookies{};  // one Set-Cookie header each, after headers
    std::string body{};                     // bytes, sent as they are
    // Content-Length: by default the body's length (none for 1xx, 204 and 304, or when headers
    // already hold one). announcedLength sends this value instead ("2147483648"); omit sends
    // none. Either way, when the announced length is not the body's, the connection closes after
    // the body.
    std::optional<std::string> announcedLength{};
    bool omitContentLength = false;
    double delaySeconds = 0;  // before the status line
    // Send the first pauseAfterBytes bytes of the body, wait pauseSeconds, send the rest.
    std::size_t pauseAfterBytes = 0;
    double pauseSeconds = 0;
    bool closeAfter = false;  // close the connection after this answer (adds no header)
    // Bytes sent verbatim in place of a built answer; the connection then closes.
    std::optional<std::string> raw{};
    // No answer: the connection is reset (TCP RST) once the request has arrived and is recorded.
    bool resetConnection = false;

    static FakeResponse Text(int status, std::string body,
                             std::string contentType = "text/plain; charset=utf-8");
};

struct RecordedRequest {
    std::string method{};
    std::string path{};     // the request target as sent, query included
    std::string version{};  // "HTTP/1.1"
    HeaderList headers{};   // names as sent, in the order received
    std::string body{};     // bytes
    int connection = 0;     // which TCP connection carried it (numbered from 1 per server)
    std::uint16_t port = 0;
    bool tls = true;

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> Header(std::string_view name) const;
    std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct ServerStats {
    std::size_t requests = 0;
    int connections = 0;        // TCP connections accepted
    int handshakes = 0;         // TLS handshakes completed
    int resumedHandshakes = 0;  // of those, the ones that resumed an earlier session
    int failedHandshakes = 0;   // TLS handshakes that failed (e.g. the client refused the chain)
};

enum class RedirectLocation {
    Absolute,      // https://127.0.0.1:<port>/...
    AbsolutePath,  // /...
    Relative,      // a relative reference such as ../_chain/1/2
};

struct RedirectChainOptions {
    std::string path{};  // where the first redirect is served
    int count = 1;       // number of consecutive redirect answers
    int status = 302;
    RedirectLocation location = RedirectLocation::AbsolutePath;
    std::string target = "/final";        // where the last redirect points
    std::optional<FakeResponse> final{};  // when set, also routes the target (same method)
    std::string method = "*";             // the method that the hops answer
};

struct RedirectChainPaths {
    std::vector<std::string> paths{};      // where each hop is served, in order (paths[0] == path)
    std::vector<std::string> locations{};  // the Location header of each hop
};

enum class ListenerKind {
    Trusted,    // another HTTPS listener like the main one
    Untrusted,  // self-signed certificate for localhost/127.0.0.1, not signed by the CA
    WrongHost,  // signed by the CA, but only for the name wrong-host.invalid
    Plain,      // plain HTTP; also serves CONNECT tunnels to 127.0.0.1
};

class FakeDnsApi {
public:
    struct Options {
        // Where the CA and certificates are made or reused. Empty: a new directory under /tmp,
        // removed when the server ends.
        std::string certDir;
        bool untrusted = false;  // the main listener serves the self-signed certificate
        // Every listener closes each connection after one answer, so every request needs a new one.
        bool closeEveryAnswer = false;
        std::chrono::milliseconds commandTimeout{30000};
    };

    FakeDnsApi();
    explicit FakeDnsApi(Options options);
    ~FakeDnsApi();
    FakeDnsApi(const FakeDnsApi&) = delete;
    FakeDnsApi& operator=(const FakeDnsApi&) = delete;

    std::uint16_t Port() const { return port; }
    std::string BaseAddress() const;  // "https://127.0.0.1:<port>"
    const std::string& CaFile() const { return caFile; }
    const std::string& CertDir() const { return certDir; }

    void Route(std::string_view method, std::string_view path,
               const std::vector<FakeResponse>& responses);
    void Route(std::string_view method, std::string_view path, const FakeResponse& response);
    RedirectChainPaths RedirectChain(const RedirectChainOptions& options);

    std::vector<RecordedRequest> Requests();
    // Blocks until at least count requests are recorded; throws after timeout.
    std::vector<RecordedRequest> WaitForRequests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ServerStats Stats();
    int ConnectionCount() { return Stats().connections; }
    int HandshakeCount() { return Stats().handshakes; }
    void Clear();

    // Opens one more listener; returns its base address ("https://..." or "http://...").
    std::string Listen(ListenerKind kind);

    // Sends one command as it stands and returns the server's answer (with "ok": true); throws
    // when the answer holds "ok": false.
    nlohmann::json Command(const nlohmann::json& command);

private:
    void Start();
    void Stop();
    std::string ReadLine(std::chrono::milliseconds timeout);
    void WriteLine(const std::string& line);

    Options options;
    std::string certDir{};
    bool ownsCertDir = false;
    int childPid = -1;
    int channel = -1;       // our end of the socket pair that is the child's stdin and stdout
    std::string pending{};  // bytes read after the last complete line
    bool broken = false;    // a command timed out, so answers may no longer match commands
    std::uint16_t port = 0;
    std::string caFile{};
    std::mutex commandMutex;
};

}  // namespace TestSupport
