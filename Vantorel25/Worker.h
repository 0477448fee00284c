#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "async/Task.h"
#include "hosting/BackgroundService.h"
#include "logging/Logger.h"
#include "platform/LocalTime.h"

namespace Vantorel25 {

// What the program takes from its settings, and the seams through which tests give the worker a
// short pass delay, another directory and a fixed clock. The program always uses the defaults
// besides the base address.
struct WorkerSettings {
    // The setting that holds the DNS API's base address.
    static constexpr const char* BaseAddressKey = "DnsApi:BaseAddress";

    std::string baseAddress;
    std::chrono::milliseconds passDelay{std::chrono::seconds(60)};
    std::string baseDirectory;                       // empty: the executable's directory
    std::function<Platform::LocalDateTime()> clock;  // empty: the real local time
};

// The update service's worker: it keeps the host label's DNS record pointed at the machine's
// current IP address, pass after pass.
class Worker : public Hosting::BackgroundService {
public:
    static constexpr const char* Category = "Vantorel25.Worker";

    explicit Worker(Logging::Logger logger, WorkerSettings settings = {});

    const std::string& DnsApiUrl() const { return dnsApiUrl; }
    const std::string& CurrentIpUrl() const { return currentIpUrl; }

protected:
    Async::Task<void> ExecuteAsync(std::stop_token stoppingToken) override;

private:
    std::shared_ptr<Worker> Self();

    Logging::Logger logger;
    std::string dnsApiUrl;
    std::string currentIpUrl;
    WorkerSettings settings;
};

}  // namespace Vantorel25
