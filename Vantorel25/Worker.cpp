#include "Worker.h"

#include "async/Delay.h"

namespace Vantorel25 {

namespace {
constexpr const char* StartMessage = "VantorelClient service starting up.";
constexpr const char* StopMessage = "VantorelClient service stopping.";
}  // namespace

Worker::Worker(Logging::Logger logger_, WorkerSettings settings_) : settings(std::move(settings_)) {
    dnsApiUrl = settings.baseAddress + "/api/Dns";
    currentIpUrl = settings.baseAddress + "/api/Dns/current-ip";
    logger = std::move(logger_);
}

std::shared_ptr<Worker> Worker::Self() {
    return std::static_pointer_cast<Worker>(shared_from_this());
}

Async::Task<void> Worker::ExecuteAsync(std::stop_token stoppingToken) {
    auto self = Self();  // keeps the worker alive while the loop runs, also after the host let go
    logger.LogInformation(StartMessage);
    while (!stoppingToken.stop_requested()) {
        try {
            co_await Async::Delay(settings.passDelay, stoppingToken);
        } catch (const Async::OperationCanceledError&) {
            // A stop ends the closing wait; the loop test then ends the loop.
        }
    }
    logger.LogInformation(StopMessage);
}

}  // namespace Vantorel25
