/*
 * Starts a Python server as a child process and talks to it over a socket pair, one JSON line out
 * and one JSON line back. The constructor runs Start(), which spawns the child and reads a startup
 * line with the port and the CA path. After that the public methods turn their arguments into a
 * JSON command, pass it through Command() and convert the answer back into plain structs.
 * Command() holds a mutex across the write and the read, because an answer is matched to its
 * command by order alone. Stop() undoes Start() and copes with a start that got only part of the
 * way.
 */
#include "support/FakeDnsApi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// test's environment.
extern char** environ;

#ifndef VT_FAKE_DNS_API_SCRIPT
#error "VT_FAKE_DNS_API_SCRIPT must name tests/support/fake_dns_api.py"
#endif
#ifndef VT_PYTHON3
#define VT_PYTHON3 "python3"
#endif

namespace TestSupport {

namespace {

using Json = nlohmann::json;

// Being noreturn, it may end a branch of a function that returns a value, as in the nibble lambda
// of FromHex.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("fake DNS API: " + what);
}

// Call it directly after the failed call, while errno still belongs to that call.
[[noreturn]] void FailErrno(const std::string& what) {
    Fail(what + ": " + std::strerror(errno));
}

// JSON text must be UTF-8, while our strings are raw bytes: each byte travels as the character
// U+0000..U+00FF of the same value, which the server maps back to that byte.
std::string BytesToJsonText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the ASCII test and shift wrongly.
    for (unsigned char byte : bytes) {
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Two bytes are enough for values up to 0xFF. For example E9 gives C0|03 = C3 and
            // 80|29 = A9, the UTF-8 form of U+00E9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// Inverse of BytesToJsonText. The result is no longer than the text, since two-byte sequences
// shrink to one byte.
std::string JsonTextToBytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            bytes += static_cast<char>(lead);
        } else if ((lead & 0xFE) == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[++i]);
            bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
        } else {
            Fail("the server sent a character outside U+0000..U+00FF");
        }
    }
    return bytes;
}

// Bodies and raw answers travel as hex, two digits a byte with the high half first: the byte E9
// becomes "e9".
std::string ToHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::string FromHex(std::string_view hex) {
    // Maps one digit of either case to 0..15 and throws for any other character, so a damaged
    // answer cannot pass as data.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        Fail("bad hex digit in the server's answer");
    };
    // Checked before the loop, which reads digits in pairs and would otherwise run past the end at
    // hex[i + 1].
    if (hex.size() % 2 != 0)
        Fail("odd hex length in the server's answer");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // "e9" gives (14 << 4) | 9 = 233, the byte E9.
        bytes += static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1]));
    }
    return bytes;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A..Z by hand, so the locale plays no part and bytes outside ASCII must match
        // exactly. 'A' is 65 and 'a' is 97, hence the 32.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

Json HeadersToJson(const HeaderList& headers) {
    Json list = Json::array();
    for (const auto& [name, value] : headers) {
        // A header becomes a two-element array inside a list, not a member of an object, so that
        // order and repeated names survive.
        list.push_back(Json::array({BytesToJsonText(name), BytesToJsonText(value)}));
    }
    return list;
}

// Builds the server's description of one answer. Several fields have three states: a missing key
// leaves the choice to the server, null asks for the element to be left out, and a value is used
// as given.
Json ResponseToJson(const FakeResponse& response) {
    Json json = {{"status", response.status}, {"body_hex", ToHex(response.body)}};
    // omitReason is tested first, so it wins when a reason is set too. An empty reason is still a
    // value and is sent as "", unlike an unset one.
    if (response.omitReason) {
        json["reason"] = nullptr;
    } else if (response.reason) {
        json["reason"] = BytesToJsonText(*response.reason);
    }
    json["headers"] = HeadersToJson(response.headers);
    if (response.contentType)
        json["content_type"] = BytesToJsonText(*response.contentType);
    if (!response.setCookies.empty()) {
        Json cookies = Json::array();
        for (const auto& cookie : response.setCookies)
            cookies.push_back(BytesToJsonText(cookie));
        json["set_cookie"] = cookies;
    }
    // As with the reason, null wins over an announced length. The length travels as text, so a
    // test can announce something that is no valid number.
    if (response.omitContentLength) {
        json["content_length"] = nullptr;
    } else if (response.announcedLength) {
        json["content_length"] = BytesToJsonText(*response.announcedLength);
    }
    if (response.delaySeconds > 0)
        json["delay"] = response.delaySeconds;
    // pauseAfterBytes has no effect by itself; without a positive pauseSeconds the key is left
    // out.
    if (response.pauseSeconds > 0) {
        json["body_pause"] = {{"after", response.pauseAfterBytes},
                              {"seconds", response.pauseSeconds}};
    }
    if (response.closeAfter)
        json["close"] = true;
    if (response.raw)
        json["raw_hex"] = ToHex(*response.raw);
    if (response.resetConnection)
        json["reset"] = true;
    return json;
}

Json ResponsesToJson(const std::vector<FakeResponse>& responses) {
    Json list = Json::array();
    for (const auto& response : responses)
        list.push_back(ResponseToJson(response));
    return list;
}

// Both spellings of "any method" become null, so the server sees a single form. Other names are
// passed on with their case unchanged.
Json MethodToJson(std::string_view method) {
    if (method.empty() || method == "*")
        return nullptr;
    return BytesToJsonText(method);
}

// Shared by Requests() and WaitForRequests(), whose answers have the same form. Fields are read
// with at(), so a missing one throws instead of leaving a default that a test might take for real
// data.
std::vector<RecordedRequest> RequestsFromJson(const Json& answer) {
    std::vector<RecordedRequest> requests;
    for (const auto& item : answer.at("requests")) {
        RecordedRequest request;
        request.method = JsonTextToBytes(item.at("method").get<std::string>());
        request.path = JsonTextToBytes(item.at("path").get<std::string>());
        request.version = JsonTextToBytes(item.at("version").get<std::string>());
        for (const auto& header : item.at("headers")) {
            request.headers.emplace_back(JsonTextToBytes(header.at(0).get<std::string>()),
                                         JsonTextToBytes(header.at(1).get<std::string>()));
        }
        request.body = FromHex(item.at("body_hex").get<std::string>());
        request.connection = item.at("connection").get<int>();
        request.port = item.at("port").get<std::uint16_t>();
        request.tls = item.at("tls").get<bool>();
        requests.push_back(std::move(request));
    }
    return requests;
}

std::string MakeTempDir() {
    std::string pattern = "/tmp/vt-fake-dns-api-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the string is not const and is
    // itself the result.
    if (mkdtemp(pattern.data()) == nullptr)
        FailErrno("mkdtemp");
    return pattern;
}

// Owns the two posix_spawn objects, so they are released however Start() is left, exceptions
// included.
class SpawnResources {
public:
    SpawnResources() {
        if (posix_spawn_file_actions_init(&actions) != 0)
            Fail("posix_spawn_file_actions_init");
        if (posix_spawnattr_init(&attributes) != 0) {
            // The destructor does not run for an object whose constructor throws, so the first
            // resource has to be released by hand here.
            posix_spawn_file_actions_destroy(&actions);
            Fail("posix_spawnattr_init");
        }
    }
    ~SpawnResources() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would destroy the same spawn objects a second time.
    SpawnResources(const SpawnResources&) = delete;
    SpawnResources& operator=(const SpawnResources&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

FakeResponse FakeResponse::Text(int status, std::string body, std::string contentType) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

// Returns a copy of the value. A header that is present but empty gives "", which differs from
// nullopt for a missing one.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoringAsciiCase(key, name))
            return value;
    }
    return std::nullopt;
}

// Keeps the order of arrival and the duplicates; the result is empty when no header matches.
std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoringAsciiCase(key, name))
            values.push_back(value);
    }
    return values;
}

FakeDnsApi::FakeDnsApi() : FakeDnsApi(Options{}) {}

FakeDnsApi::FakeDnsApi(Options givenOptions) : options(std::move(givenOptions)) {
    // If Start() throws, the destructor will not run, because construction never finished. Stop()
    // is therefore called here to end the child, close the channel and remove the temporary
    // directory.
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

FakeDnsApi::~FakeDnsApi() {
    Stop();
}

std::string FakeDnsApi::BaseAddress() const {
    return "https://127.0.0.1:" + std::to_string(port);
}

void FakeDnsApi::Start() {
    // ownsCertDir decides who cleans up: a directory made here is deleted by Stop(), while one
    // given by the caller is left in place for reuse.
    if (options.certDir.empty()) {
        certDir = MakeTempDir();
        ownsCertDir = true;
    } else {
        certDir = options.certDir;
    }

    std::vector<std::string> args = {
        VT_PYTHON3, "-I",         "-S",    VT_FAKE_DNS_API_SCRIPT, "--port",
        "0",        "--cert-dir", certDir, "--parent-pid",         std::to_string(getpid())};
    // The server removes a directory of ours itself too, so a crashed test leaves nothing behind.
    if (ownsCertDir)
        args.emplace_back("--remove-cert-dir");
    if (options.untrusted)
        args.emplace_back("--untrusted");
    if (options.closeEveryAnswer)
        args.emplace_back("--close-every-answer");
    // Unset, empty and "0" all mean quiet; any other value turns the log on.
    if (const char* verbose = std::getenv("VT_FAKE_DNS_API_VERBOSE");
        verbose != nullptr && *verbose != '\0' && std::string_view(verbose) != "0") {
        args.emplace_back("--verbose");
    }
    // These pointers lead into the strings of args, so args must not change from here until
    // posix_spawn has returned. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // One socket pair serves as the child's stdin and stdout. Unlike a pipe it lets us write with
    // MSG_NOSIGNAL, so a dead server gives an error instead of SIGPIPE for the test process.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        FailErrno("socketpair");
    // Stored at once, so that Stop() closes it if a later step throws.
    channel = fds[0];

    SpawnResources spawn;
    // dup2 clears the close-on-exec flag on the copies, so descriptors 0 and 1 survive the exec
    // although the pair was created with SOCK_CLOEXEC.
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], STDOUT_FILENO);
    // Keep the test's other descriptors (listening sockets, pipes of other children) out.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    // The test process may block or ignore signals that the server relies on to end.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP})
        sigaddset(&defaults, sig);
    // The mask and the default set take effect only through the two flags set below; without them
    // posix_spawn ignores both.
    posix_spawnattr_setsigmask(&spawn.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawned =
        posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environ);
    // The parent must drop its copy of the child's end. While it stayed open, a dead server would
    // not show up as end of file in ReadLine().
    close(fds[1]);
    if (spawned != 0) {
        // posix_spawn returns its error code instead of setting errno, so it is copied there for
        // FailErrno.
        errno = spawned;
        FailErrno(std::string("cannot start ") + argv[0]);
    }
    // Set only after a successful spawn. Stop() relies on this, since waitpid with -1 would wait
    // for any child of the test process.
    childPid = pid;

    // Certificates are made before the startup line, so allow for a slow machine.
    Json startup;
    // The port was requested as 0, so the real one is known only from this line. A line that is no
    // JSON or lacks a field is reported as a runtime_error.
    try {
        startup = Json::parse(ReadLine(std::chrono::seconds(60)));
        port = startup.at("port").get<std::uint16_t>();
        caFile = startup.at("ca").get<std::string>();
    } catch (const Json::exception& error) {
        Fail(std::string("bad startup line: ") + error.what());
    }
}

// May run after a partial Start() and more than once: each part checks its own state and resets it
// afterwards. The order matters, as the server should end before its directory is removed.
void FakeDnsApi::Stop() {
    if (channel >= 0) {
        // End of file on its stdin ends the server.
        shutdown(channel, SHUT_WR);
    }
    if (childPid > 0) {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t done = 0;
        // waitpid gives 0 while the child still runs, so this checks about every 5 ms for up to 5
        // seconds. A result other than 0 ends the loop, an error included.
        while ((done = waitpid(childPid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Still running after the deadline: kill it, then wait without a limit so that no zombie
        // is left. A signal may interrupt that wait, hence the retry on EINTR.
        if (done == 0) {
            kill(childPid, SIGKILL);
            while (waitpid(childPid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        childPid = -1;
    }
    if (channel >= 0) {
        close(channel);
        channel = -1;
    }
    if (ownsCertDir && !certDir.empty()) {
        // Errors are dropped through the error_code overload, because Stop() runs in the
        // destructor and the directory may already be gone.
        std::error_code ignored;
        std::filesystem::remove_all(certDir, ignored);
        ownsCertDir = false;
    }
}

// Returns the next line without its newline. Bytes that arrive beyond it stay in pending for the
// next call: "ab\ncd" returns "ab" and keeps "cd".
std::string FakeDnsApi::ReadLine(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looked up before the clock is checked, so a line that has already arrived is returned
        // even when the time is up.
        if (auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // A late answer could still arrive and be taken for the answer to the next command, so
            // the channel is given up for good.
            broken = true;
            Fail("no answer within " + std::to_string(timeout.count()) + " ms");
        }
        pollfd entry{channel, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            FailErrno("poll");
        }
        // Nothing arrived in the time left; the next round finds the deadline passed and reports
        // it.
        if (ready == 0)
            continue;
        char buffer[65536];
        ssize_t count = recv(channel, buffer, sizeof buffer, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            FailErrno("reading from the server");
        }
        // Zero bytes from a stream socket means that the other end was closed.
        if (count == 0) {
            broken = true;
            Fail("the server ended (see its output on stderr)");
        }
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

void FakeDnsApi::WriteLine(const std::string& line) {
    std::string data = line + "\n";
    std::size_t sent = 0;
    // send may accept just part of the data, so the loop goes on from the first unsent byte.
    while (sent < data.size()) {
        ssize_t count = send(channel, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // Part of the line may already be on its way, and a further command would be glued to
            // it.
            broken = true;
            FailErrno("writing to the server");
        }
        sent += static_cast<std::size_t>(count);
    }
}

nlohmann::json FakeDnsApi::Command(const nlohmann::json& command) {
    // Held until the answer has been read. If two threads could write in turn before reading, one
    // might get the other's answer.
    std::lock_guard lock(commandMutex);
    if (broken)
        Fail("an earlier command failed; the server is out of step");
    auto timeout = options.commandTimeout;
    // A command that waits on the server gets its own waiting time, in seconds, on top of the
    // usual limit. With the default 30000 ms and a "timeout" of 10, ReadLine() waits up to 40000
    // ms, which leaves the server time to report its own timeout.
    if (auto wait = command.find("timeout"); wait != command.end() && wait->is_number()) {
        timeout += std::chrono::milliseconds(static_cast<long long>(wait->get<double>() * 1000));
    }
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // command stays on one line. It throws on invalid UTF-8, which is why raw bytes go through
    // BytesToJsonText first.
    WriteLine(command.dump());
    Json answer;
    try {
        answer = Json::parse(ReadLine(timeout));
    } catch (const Json::exception& error) {
        broken = true;
        Fail(std::string("bad answer: ") + error.what());
    }
    // A missing "ok" counts as a refusal. broken stays unset here, because the answer was read in
    // full and later commands are still in step.
    if (!answer.value("ok", false)) {
        Fail(command.value("cmd", std::string("?")) + ": " +
             answer.value("error", std::string("unknown error")));
    }
    return answer;
}

void FakeDnsApi::Route(std::string_view method, std::string_view path,
                       const std::vector<FakeResponse>& responses) {
    Command({{"cmd", "route"},
             {"method", MethodToJson(method)},
             {"path", BytesToJsonText(path)},
             {"responses", ResponsesToJson(responses)}});
}

void FakeDnsApi::Route(std::string_view method, std::string_view path,
                       const FakeResponse& response) {
    // The explicit vector selects the other overload; a single response is served as a list of
    // one.
    Route(method, path, std::vector<FakeResponse>{response});
}

RedirectChainPaths FakeDnsApi::RedirectChain(const RedirectChainOptions& chain) {
    // Stands for RedirectLocation::AbsolutePath; the two tests below replace it for the other
    // styles.
    const char* style = "absolute-path";
    if (chain.location == RedirectLocation::Absolute)
        style = "absolute";
    if (chain.location == RedirectLocation::Relative)
        style = "relative";
    Json command = {{"cmd", "redirect_chain"},
                    {"path", BytesToJsonText(chain.path)},
                    {"count", chain.count},
                    {"status", chain.status},
                    {"location", style},
                    {"target", BytesToJsonText(chain.target)},
                    {"method", MethodToJson(chain.method)}};
    // Without a final answer the key is left out, and the target has to be routed separately if
    // the client is to find something there.
    if (chain.final)
        command["final"] = ResponseToJson(*chain.final);
    Json answer = Command(command);
    RedirectChainPaths result;
    for (const auto& path : answer.at("paths")) {
        result.paths.push_back(JsonTextToBytes(path.get<std::string>()));
    }
    for (const auto& location : answer.at("locations")) {
        result.locations.push_back(JsonTextToBytes(location.get<std::string>()));
    }
    return result;
}

std::vector<RecordedRequest> FakeDnsApi::Requests() {
    return RequestsFromJson(Command({{"cmd", "requests"}}));
}

std::vector<RecordedRequest> FakeDnsApi::WaitForRequests(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
    // The waiting happens on the server. The timeout is sent in seconds, so 1500 ms becomes 1.5,
    // and Command() extends its own limit by the same amount.
    return RequestsFromJson(Command({{"cmd", "wait_requests"},
                                     {"count", count},
                                     {"timeout", static_cast<double>(timeout.count()) / 1000}}));
}

// The counters come from one answer and so belong together. ConnectionCount() and HandshakeCount()
// send a command of their own per call, so use this method to compare several values.
ServerStats FakeDnsApi::Stats() {
    Json answer = Command({{"cmd", "stats"}});
    ServerStats stats;
    stats.requests = answer.at("requests").get<std::size_t>();
    stats.connections = answer.at("connections").get<int>();
    stats.handshakes = answer.at("handshakes").get<int>();
    stats.resumedHandshakes = answer.at("resumed_handshakes").get<int>();
    stats.failedHandshakes = answer.at("failed_handshakes").get<int>();
    return stats;
}

void FakeDnsApi::Clear() {
    Command({{"cmd", "clear"}});
}

std::string FakeDnsApi::Listen(ListenerKind kind) {
    // Covers ListenerKind::Trusted. A new kind needs its own test below, or it would silently open
    // a trusted listener.
    const char* name = "trusted";
    if (kind == ListenerKind::Untrusted)
        name = "untrusted";
    if (kind == ListenerKind::WrongHost)
        name = "wrong-host";
    if (kind == ListenerKind::Plain)
        name = "plain";
    return Command({{"cmd", "listen"}, {"kind", name}}).at("base").get<std::string>();
}

}  // namespace TestSupport
