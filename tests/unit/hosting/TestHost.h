#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>

#include "async/Delay.h"
#include "hosting/BackgroundService.h"
#include "hosting/HostBuilder.h"

namespace TestSupport {

// The names that the tests' hosts are built with. The prefix is their own, so that no variable of
// the environment that runs the tests reaches their host settings.
inline const Hosting::HostBuilder::ProgramNames TestProgram{"VANTORELTEST_",
                                                            "VantorelTest-Console"};

// A hosted service that stands in for the worker with a chosen behaviour. Like the worker, it
// logs "service starting" (and "service warning") before its first wait and "service stopping"
// when it ends normally.
class TestService : public Hosting::BackgroundService {
public:
    enum class Behaviour {
        RunUntilStopped,  // waits for its stopping token
        FailAfterStart,   // fails after a short first wait
        FailAtOnce,       // fails before its first wait
        StopSlowly,       // waits for its stopping token, then a little longer
        HoldStop,         // ignores its stopping token and waits for `release`
    };

    TestService(Logging::Logger logger, Behaviour behaviour, std::stop_token release = {})
        : logger_(std::move(logger)), behaviour_(behaviour), release_(std::move(release)) {}

protected:
    Async::Task<void> ExecuteAsync(std::stop_token token) override {
        using namespace std::chrono_literals;
        auto self = shared_from_this();
        logger_.LogInformation("service starting");
        logger_.LogWarning("service warning");
        switch (behaviour_) {
            case Behaviour::RunUntilStopped:
                co_await WaitUntilStopped(60s, token);
                break;
            case Behaviour::FailAfterStart:
                co_await Async::Delay(10ms, {});
                throw std::runtime_error("the service broke");
            case Behaviour::FailAtOnce:
                throw std::runtime_error("the service broke before its first wait");
            case Behaviour::StopSlowly:
                co_await WaitUntilStopped(60s, token);
                co_await Async::Delay(200ms, {});
                break;
            case Behaviour::HoldStop:
                co_await WaitUntilStopped(60s, release_);
                break;
        }
        logger_.LogInformation("service stopping");
    }

private:
    // Ends when the token fires, or after the duration.
    static Async::Task<void> WaitUntilStopped(std::chrono::milliseconds duration,
                                              std::stop_token token) {
        try {
            co_await Async::Delay(duration, token);
        } catch (const Async::OperationCanceledError&) {
        }
    }

    Logging::Logger logger_;
    Behaviour behaviour_;
    std::stop_token release_;
};

}  // namespace TestSupport
