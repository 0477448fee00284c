#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "SharedHttpClient.h"
#include "async/Task.h"
#include "hosting/BackgroundService.h"
#include "logging/Logger.h"
#include "platform/LocalTime.h"

namespace Vantorel25 {

// What the program takes from its settings, and the seams through which tests give the worker a
// short pass delay, another directory, a fixed clock and a client of their own. The program
// always uses the defaults besides the base address.
struct WorkerSettings {
    // The setting that holds the DNS API's base address.
    static constexpr const char* BaseAddressKey = "DnsApi:BaseAddress";

    std::string baseAddress;
    std::chrono::milliseconds passDelay{std::chrono::seconds(60)};
    std::string baseDirectory;                       // empty: the executable's directory
    std::function<Platform::LocalDateTime()> clock;  // empty: the real local time
    std::shared_ptr<SharedHttpClient> httpClient;    // empty: the process-wide client
};

// The update service's worker: pass after pass it reads the host label, asks the DNS API for the
// current IP and the label's record, posts an update when they differ, and records accepted
// updates and caught failures in the update log.
class Worker : public Hosting::BackgroundService {
public:
    static constexpr const char* Category = "Vantorel25.Worker";
    static constexpr const char* HostNameFileName = "hostname.txt";
    static constexpr const char* UpdateLogFileName = "UpdateLog.txt";

    explicit Worker(Logging::Logger logger, WorkerSettings settings = {});

    // The current IP, or no value after a failure status or a failure (each logged here).
    Async::Task<std::optional<std::string>> FetchCurrentIpAsync(std::stop_token stoppingToken);
    // The label's record IP, or no value for a missing record, a failure status or a failure.
    Async::Task<std::optional<std::string>> FetchRecordIpAsync(std::string hostLabel,
                                                               std::stop_token stoppingToken);
    // Posts the JSON text and yields the answer's body as text; fails on a status outside 200
    // to 299 and on every failure of the exchange.
    Async::Task<std::string> PostDataAsync(std::string url, std::string json,
                                           std::stop_token stoppingToken);
    // Appends one time-stamped entry to the update log beside the executable. Nothing cancels it.
    Async::Task<void> LogToFileAsync(std::string message);

    const std::string& DnsApiUrl() const { return dnsApiUrl; }
    const std::string& CurrentIpUrl() const { return currentIpUrl; }

    // "MM/dd/yyyy HH:mm:ss", whatever the regional settings.
    static std::string FormatTimestamp(const Platform::LocalDateTime& time);
    // The update body: { "name": "<label as a JSON string>" }.
    static std::string UpdateBody(const std::string& hostLabel);

protected:
    Async::Task<void> ExecuteAsync(std::stop_token stoppingToken) override;

private:
    std::shared_ptr<Worker> Self();
    // One pass's protected steps; true when it ended early, having made its own wait.
    Async::Task<bool> RunPassAsync(std::stop_token stoppingToken);
    Async::Task<std::string> ReadHostNameFileAsync(std::string path, std::stop_token stoppingToken);
    std::string BaseDirectory() const;
    SharedHttpClient& HttpClient() const;
    void RequireBaseAddress() const;

    Logging::Logger logger;
    std::string dnsApiUrl;
    std::string currentIpUrl;
    WorkerSettings settings;
};

}  // namespace Vantorel25
