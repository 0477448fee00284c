#include "Worker.h"

#include <cstdio>

#include "async/Delay.h"
#include "async/ThreadPool.h"
#include "http/Response.h"
#include "http/Url.h"
#include "logging/ErrorText.h"
#include "platform/Path.h"
#include "platform/SharedFile.h"
#include "text/BodyText.h"
#include "text/FileText.h"
#include "text/JsonString.h"
#include "text/PercentEncoding.h"
#include "text/Trim.h"
#include "text/Utf8.h"

namespace Vantorel25 {

namespace {

constexpr const char* StartMessage = "VantorelClient service starting up.";
constexpr const char* StopMessage = "VantorelClient service stopping.";
constexpr const char* MissingFileMessage = "hostname.txt not found at {path}";
constexpr const char* EmptyLabelMessage = "hostname.txt is empty";
constexpr const char* UnchangedMessage = "IP unchanged ({ip}), skipping update";
constexpr const char* UpdateSentMessage =
    "Update sent: {host} \u2192 {ip}, server responded: {resp}";
constexpr const char* PassFailedMessage = "Error during IP fetch/update loop";
constexpr const char* CurrentIpStatusMessage = "Failed to fetch current IP: {code}";
constexpr const char* CurrentIpFailedMessage = "Exception fetching current IP";
constexpr const char* NoRecordMessage = "No DNS record found for {host}";
constexpr const char* RecordStatusMessage = "Failed to fetch DNS record: {code}";
constexpr const char* RecordFailedMessage = "Exception fetching DNS record";
constexpr const char* JsonContentType = "application/json; charset=utf-8";

std::string TwoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The body as text by the answer's Content-Type (see Text::BodyToText).
std::string BodyText(const Http::Response& response) {
    return Text::BodyToText(response.body, response.FindHeader("Content-Type"));
}

// "https://host/" means the host itself, and "https://host/dyn/" the prefix "/dyn": the paths
// appended begin with their own slash.
std::string WithoutTrailingSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

// A label of one or two full stops would be a step within the path, not a segment.
bool IsDotSegment(const std::string& segment) {
    return segment == "." || segment == "..";
}

}  // namespace

Worker::Worker(Logging::Logger logger_, WorkerSettings settings_) : settings(std::move(settings_)) {
    std::string base = WithoutTrailingSlashes(settings.baseAddress);
    dnsApiUrl = base + "/api/Dns";
    currentIpUrl = base + "/api/Dns/current-ip";
    logger = std::move(logger_);
}

std::shared_ptr<Worker> Worker::Self() {
    return std::static_pointer_cast<Worker>(shared_from_this());
}

std::string Worker::BaseDirectory() const {
    if (settings.baseDirectory.empty()) {
        return Platform::ExecutableDirectory();
    }
    return Platform::JoinPath(settings.baseDirectory, "");  // with its separator at the end
}

SharedHttpClient& Worker::HttpClient() const {
    return settings.httpClient ? *settings.httpClient : SharedHttpClient::Process();
}

void Worker::RequireBaseAddress() const {
    std::string problem;
    if (settings.baseAddress.empty()) {
        problem = "It is not set.";
    } else {
        try {
            if (!Http::ParseBaseUrl(settings.baseAddress).IsHttps()) {
                problem = "'" + settings.baseAddress + "' is not an https address.";
            }
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    if (!problem.empty()) {
        throw std::invalid_argument(std::string("The setting '") + WorkerSettings::BaseAddressKey +
                                    "' must be the DNS API's absolute https address, such as "
                                    "https://dns.example.net. " +
                                    problem);
    }
}

std::string Worker::FormatTimestamp(const Platform::LocalDateTime& time) {
    char year[16];
    std::snprintf(year, sizeof year, "%04d", time.year);
    return TwoDigits(time.month) + "/" + TwoDigits(time.day) + "/" + year + " " +
           TwoDigits(time.hour) + ":" + TwoDigits(time.minute) + ":" + TwoDigits(time.second);
}

std::string Worker::UpdateBody(const std::string& hostLabel) {
    return "{ \"name\": \"" + Text::JsonEscapeString(hostLabel) + "\" }";
}

Async::Task<std::optional<std::string>> Worker::FetchCurrentIpAsync(std::stop_token stoppingToken) {
    auto self = Self();
    std::exception_ptr failure;
    try {
        auto client = HttpClient().Get();
        RequireBaseAddress();
        Http::Request request{"GET", currentIpUrl, {}, std::nullopt};
        Http::Response response = co_await client->SendAsync(std::move(request), stoppingToken);
        if (!response.IsSuccessStatusCode()) {
            logger.LogError(CurrentIpStatusMessage, response.status);
            co_return std::nullopt;
        }
        co_return Text::Trim(BodyText(response));
    } catch (...) {
        failure = std::current_exception();
    }
    logger.LogError(failure, CurrentIpFailedMessage);  // a failure here reaches the caller
    co_return std::nullopt;
}

Async::Task<std::optional<std::string>> Worker::FetchRecordIpAsync(std::string hostLabel,
                                                                   std::stop_token stoppingToken) {
    auto self = Self();
    std::exception_ptr failure;
    try {
        if (IsDotSegment(hostLabel)) {
            throw std::invalid_argument("The host label '" + hostLabel +
                                        "' cannot be sent as one path segment.");
        }
        std::string url = dnsApiUrl + "/" + Text::PercentEncodePathSegment(hostLabel);
        auto client = HttpClient().Get();
        RequireBaseAddress();
        Http::Request request{"GET", std::move(url), {}, std::nullopt};
        Http::Response response = co_await client->SendAsync(std::move(request), stoppingToken);
        if (response.status == 404) {
            logger.LogInformation(NoRecordMessage, hostLabel);
            co_return std::nullopt;
        }
        if (!response.IsSuccessStatusCode()) {
            logger.LogError(RecordStatusMessage, response.status);
            co_return std::nullopt;
        }
        co_return Text::Trim(BodyText(response));
    } catch (...) {
        failure = std::current_exception();
    }
    logger.LogError(failure, RecordFailedMessage);
    co_return std::nullopt;
}

Async::Task<std::string> Worker::PostDataAsync(std::string url, std::string json,
                                               std::stop_token stoppingToken) {
    // The request owns the body from here on; it is released when this operation ends, on
    // every path. Everything needed is taken before the first wait.
    Http::Request request{
        "POST", std::move(url), {{"Content-Type", JsonContentType}}, std::move(json)};
    Http::ParseAbsoluteUrl(request.url);  // nothing is sent to an address that is not absolute
    auto client = HttpClient().Get();
    Http::Response response = co_await client->SendAsync(std::move(request), stoppingToken);
    Http::EnsureSuccessStatusCode(response);  // before any decoding
    co_return BodyText(response);
}

Async::Task<void> Worker::LogToFileAsync(std::string message) {
    auto clock = settings.clock ? settings.clock : Platform::LocalNow;
    // The append blocks on the disk, so it runs on a pool thread (also the look for the base
    // directory: the call may come on the HTTP thread); no token: it always runs to its end once
    // begun.
    co_await Async::ThreadPool::Shared().EnsureOnPool();
    std::string directory = BaseDirectory();
    std::string path = directory + UpdateLogFileName;
    Platform::CreateDirectories(directory);
    std::string entry = FormatTimestamp(clock()) + ": " + message + "\r\n";
    auto file = Platform::SharedFile::OpenForWriting(path, Platform::WriteMode::CreateOrOpen);
    Text::RequireValidUtf8(entry);  // strict: a character without a UTF-8 form is an error
    file.Append(entry);
    file.Close();
}

Async::Task<std::string> Worker::ReadHostNameFileAsync(std::string path,
                                                       std::stop_token stoppingToken) {
    if (stoppingToken.stop_requested()) {
        throw Async::TaskCanceledError();
    }
    auto file = Platform::SharedFile::OpenForReading(path);
    co_await Async::ThreadPool::Shared().EnsureOnPool();
    std::string bytes = file.ReadAll();
    file.Close();
    Async::ThrowIfStopRequested(stoppingToken);  // a stop while the read was under way
    co_return bytes;
}

Async::Task<bool> Worker::RunPassAsync(std::stop_token stoppingToken) {
    std::string path = BaseDirectory() + HostNameFileName;
    if (!Platform::IsExistingFile(path)) {
        logger.LogWarning(MissingFileMessage, path);
        co_await Async::Delay(settings.passDelay, stoppingToken);
        co_return true;
    }
    std::string content = co_await ReadHostNameFileAsync(path, stoppingToken);
    std::string hostLabel = Text::Trim(Text::DecodeFileText(content));
    if (hostLabel.empty()) {
        logger.LogWarning(EmptyLabelMessage);
        co_await Async::Delay(settings.passDelay, stoppingToken);
        co_return true;
    }
    std::optional<std::string> currentIp = co_await FetchCurrentIpAsync(stoppingToken);
    if (!currentIp) {
        co_await Async::Delay(settings.passDelay, stoppingToken);
        co_return true;
    }
    std::optional<std::string> recordIp = co_await FetchRecordIpAsync(hostLabel, stoppingToken);
    if (recordIp && *recordIp == *currentIp) {
        logger.LogInformation(UnchangedMessage, *currentIp);
        co_return false;
    }
    std::string body = UpdateBody(hostLabel);
    std::string answer = co_await PostDataAsync(dnsApiUrl, std::move(body), stoppingToken);
    logger.LogInformation(UpdateSentMessage, hostLabel, *currentIp, answer);
    std::string message =
        "Updated " + hostLabel + ": " + (recordIp ? *recordIp : "<none>") + " \u2192 " + *currentIp;
    co_await LogToFileAsync(std::move(message));
    co_return false;
}

// Coroutine arguments are passed as named values throughout: GCC 12 may destroy a temporary
// argument of a coroutine call inside a co_await expression twice.
Async::Task<void> Worker::ExecuteAsync(std::stop_token stoppingToken) {
    auto self = Self();  // keeps the worker alive while the loop runs, also after the host let go
    logger.LogInformation(StartMessage);
    while (!stoppingToken.stop_requested()) {
        bool waited = false;
        std::exception_ptr caught;
        try {
            waited = co_await RunPassAsync(stoppingToken);
        } catch (...) {
            caught = std::current_exception();
        }
        if (caught) {
            // Not protected: a failure of this append ends the loop with that failure.
            logger.LogError(caught, PassFailedMessage);
            std::string message = "Error: " + Logging::ErrorMessage(caught);
            co_await LogToFileAsync(std::move(message));
        }
        if (!waited) {
            try {
                co_await Async::Delay(settings.passDelay, stoppingToken);
            } catch (const Async::OperationCanceledError&) {
                // A stop simply ends the closing wait; the loop test then ends the loop.
            }
        }
    }
    logger.LogInformation(StopMessage);
}

}  // namespace Vantorel25
