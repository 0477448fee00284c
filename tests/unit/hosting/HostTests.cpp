/*
 * Runs hosts through start, stop and release and judges them mainly by the order, ids and levels
 * of the records in a RecordingLog. HostFixture builds a host with one TestService whose Behaviour
 * decides how it runs, fails or stops; tests that need another service or command-line arguments
 * build their own host. StopApplication makes the request and fires the stopping notice, Stop
 * carries the stop out, and Release comes last. Run does the start, the wait for a request and the
 * stop in one call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "async/ThreadPool.h"
#include "hosting/BackgroundService.h"
#include "hosting/HostBuilder.h"
#include "logging/ErrorText.h"
#include "support/RecordingLog.h"
#include "unit/hosting/TestHost.h"

using namespace std::chrono_literals;
using Logging::LogLevel;
using TestSupport::RecordingLog;

namespace {

using Behaviour = TestSupport::TestService::Behaviour;

// Hands the coroutine to a pool thread and returns only once that thread has ended it: the
// worst case of the race between a service's first wait and its end on another thread.
struct EndedElsewhereBeforeReturning {
    bool await_ready() const noexcept { return false; }
    // Takes the promise's own type, so it can be awaited only in a Task<void> coroutine. Once the
    // handle is posted, the coroutine may run on and destroy this awaiter, so the code after it
    // uses the by-value self and not this.
    void await_suspend(std::coroutine_handle<Async::Task<void>::promise_type> self) const {
        Async::ThreadPool::Shared().Post([self] { self.resume(); });
        // IsCompleted is read after the body may have ended, which counts on the finished frame
        // being kept that long. The loop gives up after 2000 waits of at least 1 ms, two seconds
        // or more, so a stuck pool cannot hang the test.
        for (int i = 0; i < 2000 && !self.promise().IsCompleted(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
    void await_resume() const noexcept {}
};

// Its task has normally failed already when ExecuteAsync returns to the caller, although the
// exception is thrown after the first wait and on another thread.
class BrokenElsewhereAtOnce : public Hosting::BackgroundService {
protected:
    Async::Task<void> ExecuteAsync(std::stop_token) override {
        // Keeps the service alive while a pool thread runs the body, since the coroutine itself
        // holds only a raw this. It needs a shared_ptr owner, which make_shared in the test
        // provides.
        auto self = shared_from_this();
        co_await EndedElsewhereBeforeReturning{};
        throw std::runtime_error("broken on a pool thread");
    }
};

struct HostFixture {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::stop_source releaseService;  // for Behaviour::HoldStop
    std::unique_ptr<Hosting::Host> host;

    explicit HostFixture(Behaviour behaviour, Settings::KeyValues appSettings = {}) {
        auto builder = Hosting::HostBuilder::CreateDefault({}, TestSupport::TestProgram);
        builder.ClearLogDestinations().AddLogDestination(log);
        appSettings["Logging:LogLevel:Default"] = "Debug";
        builder.AddAppSettings(std::make_shared<Settings::MemorySource>(appSettings));
        builder.ConfigureServices([this, behaviour](Hosting::ServiceCollection& services) {
            // The factory keeps this and may run after the constructor has returned, so the
            // fixture must stay at its address. That holds: the unique_ptr rules out copying, and
            // the declared destructor leaves it without a move.
            services.AddHostedService([this, behaviour](const Hosting::ServiceProvider& provider) {
                return std::make_shared<TestSupport::TestService>(
                    provider.CreateLogger("Test.Service"), behaviour, releaseService.get_token());
            });
        });
        host = builder.Build();
    }
    // Runs before the members are destroyed, so a service still holding its stop is let go before
    // the host is taken down, even when a failed ASSERT leaves the test early.
    ~HostFixture() { releaseService.request_stop(); }

    std::vector<std::string> Messages() const { return log->Messages(); }
    std::vector<Logging::LogEntry> WithEventId(int id) const {
        std::vector<Logging::LogEntry> found;
        for (const auto& entry : log->Entries()) {
            if (entry.eventId == id && entry.category.rfind("Hosting.", 0) == 0) {
                found.push_back(entry);
            }
        }
        return found;
    }
};

// A missing message gives messages.size(), so it compares as later than each one present, and
// equality with size() means absent. In {"a", "b"}, "b" gives 1 and "c" gives 2.
std::size_t IndexOf(const std::vector<std::string>& messages, const std::string& message) {
    auto it = std::find(messages.begin(), messages.end(), message);
    return it == messages.end() ? messages.size() : static_cast<std::size_t>(it - messages.begin());
}

}  // namespace

TEST(Host, WritesTheServiceStartRecordBeforeTheConsoleStartMessages) {
    HostFixture fixture(Behaviour::RunUntilStopped);
    fixture.host->Start();
    auto messages = fixture.Messages();
    auto start = IndexOf(messages, "service starting");
    auto started = IndexOf(messages, "Application started. Press Ctrl+C to shut down.");
    ASSERT_LT(start, messages.size());
    ASSERT_LT(started, messages.size());
    EXPECT_LT(start, started);
    ASSERT_GT(messages.size(), started + 2);
    EXPECT_EQ(messages[started + 1], "Hosting environment: Production");
    EXPECT_EQ(messages[started + 2].rfind("Content root path: ", 0), 0u);
    EXPECT_EQ(IndexOf(messages, "Hosting starting"), 0u);
    EXPECT_EQ(messages.back(), "Hosting started");

    fixture.host->Lifetime().StopApplication();
    fixture.host->Lifetime().StopApplication();  // a second request changes nothing
    fixture.host->Stop();
    fixture.host->Release();
    messages = fixture.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Application is shutting down..."), 1);
    EXPECT_LT(IndexOf(messages, "Hosting stopping"), IndexOf(messages, "service stopping"));
    EXPECT_EQ(messages.back(), "Hosting stopped");
}

TEST(Host, RunEndsAfterAStopRequestFromAnotherThread) {
    HostFixture fixture(Behaviour::RunUntilStopped);
    // Run blocks this thread until a stop is requested. The requester first waits for the last
    // start-up record, so the request meets a host that has started.
    std::thread requester([&] {
        fixture.log->WaitForMessage("Hosting started");
        fixture.host->Lifetime().StopApplication();
    });
    fixture.host->Run();
    requester.join();
    // With no time to wait, this only looks at what is there: Run must not return before the
    // service has stopped.
    EXPECT_TRUE(fixture.log->WaitForMessage("service stopping", 0ms));
    EXPECT_EQ(fixture.host->Lifetime().ExitCode(), 0);
}

TEST(Host, AFailingServiceIsReportedAndStopsTheHost) {
    HostFixture fixture(Behaviour::FailAfterStart);
    fixture.host->Run();  // returns: the failure made a stop request
    EXPECT_EQ(fixture.host->Lifetime().ExitCode(), 1);
    auto failed = fixture.WithEventId(9);
    auto stopping = fixture.WithEventId(10);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::Error);
    EXPECT_EQ(stopping[0].level, LogLevel::Critical);
    EXPECT_EQ(Logging::DescribeError(failed[0].error), "std::runtime_error: the service broke");
    EXPECT_TRUE(stopping[0].error);
    EXPECT_EQ(failed[0].category, Hosting::Host::Category);
    auto messages = fixture.Messages();
    EXPECT_LT(IndexOf(messages, failed[0].message),
              IndexOf(messages, "Application is shutting down..."));
}

TEST(Host, StopGoesOnWhenAServiceOutlastsTheShutdownTimeout) {
    HostFixture fixture(Behaviour::HoldStop, {{"shutdownTimeoutSeconds", "1"}});
    fixture.host->Start();
    fixture.host->Lifetime().StopApplication();
    fixture.host->Stop();  // returns although the service still holds its stop
    auto messages = fixture.Messages();
    EXPECT_EQ(messages.back(), "Hosting stopped");
    EXPECT_EQ(IndexOf(messages, "service stopping"), messages.size());

    // Only now can the service end its stop. Its record may come late, so it is waited for, and it
    // must stand after "Hosting stopped" to show that the host went on without it.
    fixture.releaseService.request_stop();
    fixture.host->Release();
    ASSERT_TRUE(fixture.log->WaitForMessage("service stopping"));
    messages = fixture.Messages();
    EXPECT_LT(IndexOf(messages, "Hosting stopped"), IndexOf(messages, "service stopping"));
}

// Every accepted value means what it says; one beyond the clock's range is no bound at all.
TEST(Host, TimeOutsOfAnySizeBoundTheStartAndTheStopAsTheySay) {
    // A signed 64-bit count of nanoseconds ends at about 9,223,372,036 seconds, so 9999999999 is
    // already past it and a plain conversion would overflow.
    for (const char* value : {"0", "2", "30", "9999999999", "999999999999"}) {
        bool zero = std::string(value) == "0";
        {
            HostFixture fixture(Behaviour::RunUntilStopped, {{"startupTimeoutSeconds", value}});
            if (zero) {
                EXPECT_THROW(fixture.host->Start(), std::runtime_error) << value;
                continue;
            }
            ASSERT_NO_THROW(fixture.host->Start()) << value;
            // The start token did not fire: the service still runs.
            EXPECT_FALSE(fixture.log->WaitForMessage("service stopping", 50ms)) << value;
            EXPECT_FALSE(fixture.host->Lifetime().Stopping().HasFired()) << value;
            fixture.host->Lifetime().StopApplication();
            fixture.host->Stop();
            fixture.host->Release();
        }
        {
            HostFixture fixture(Behaviour::StopSlowly, {{"shutdownTimeoutSeconds", value}});
            fixture.host->Start();
            fixture.host->Lifetime().StopApplication();
            fixture.host->Stop();
            // Zero lets the stop go on without the service; any other value waits for it.
            auto messages = fixture.Messages();
            EXPECT_EQ(IndexOf(messages, "service stopping") < messages.size(), !zero) << value;
            EXPECT_EQ(messages.back(), "Hosting stopped") << value;
            fixture.host->Release();
            EXPECT_TRUE(fixture.log->WaitForMessage("service stopping")) << value;
        }
    }
}

TEST(Host, AStartUpTimeOutThatRunsOutJustBeforeTheStartCompletesFailsTheStart) {
    // Its start ends as soon as the start token has fired, without noticing: the host must not
    // complete a start whose token has fired for the time-out.
    class LateStarter : public Hosting::HostedService {
        Async::Task<void> StartAsync(std::stop_token startToken) override {
            // Blocks its thread without suspending, so the token has to be fired from another one.
            // The loop allows at least 10 seconds (2000 times 5 ms), far beyond the time-out of 1
            // second, and then gives up, so that a token that does not fire cannot hang the test.
            for (int i = 0; i < 2000 && !startToken.stop_requested(); ++i) {
                std::this_thread::sleep_for(5ms);
            }
            co_return;
        }
        Async::Task<void> StopAsync(std::stop_token) override { co_return; }
    };
    auto builder = Hosting::HostBuilder::CreateDefault({"--startupTimeoutSeconds=1"},
                                                       TestSupport::TestProgram);
    builder.ClearLogDestinations();
    builder.ConfigureServices([](Hosting::ServiceCollection& services) {
        services.AddHostedService(
            [](const Hosting::ServiceProvider&) { return std::make_shared<LateStarter>(); });
    });
    auto host = builder.Build();
    try {
        host->Start();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The host did not start within the start-up time-out of 1 seconds.");
    }
    EXPECT_FALSE(host->Lifetime().Started().HasFired());
    host->Release();
}

TEST(Host, ZeroStartupTimeoutFailsTheStart) {
    HostFixture fixture(Behaviour::RunUntilStopped, {{"startupTimeoutSeconds", "0"}});
    EXPECT_THROW(fixture.host->Run(), std::exception);
    auto messages = fixture.Messages();
    EXPECT_EQ(IndexOf(messages, "service starting"), messages.size());  // no service was created
}

TEST(Host, AServiceThatFailsBeforeItsFirstWaitFailsTheStart) {
    // A failure before the first wait is still part of the start: Run throws and event 11 is
    // written, where a later failure gives events 9 and 10 and a normal return.
    HostFixture fixture(Behaviour::FailAtOnce);
    EXPECT_THROW(fixture.host->Run(), std::runtime_error);
    auto entries = fixture.log->Entries();
    auto failed =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.eventId == 11; });
    ASSERT_NE(failed, entries.end());
    EXPECT_EQ(failed->message, "Hosting failed to start");
    EXPECT_EQ(failed->level, LogLevel::Error);
}

TEST(Host, AServiceThatAnotherThreadEndsAtOnceIsARunningServiceThatFailed) {
    // Repeated because the result depends on how the threads interleave.
    for (int run = 0; run < 3; ++run) {
        auto log = std::make_shared<RecordingLog>();
        auto builder = Hosting::HostBuilder::CreateDefault({}, TestSupport::TestProgram);
        builder.ClearLogDestinations().AddLogDestination(log);
        builder.ConfigureServices([](Hosting::ServiceCollection& services) {
            services.AddHostedService([](const Hosting::ServiceProvider&) {
                return std::make_shared<BrokenElsewhereAtOnce>();
            });
        });
        auto host = builder.Build();
        ASSERT_NO_THROW(host->Run());  // the start went on; the watch stopped the host
        std::vector<int> ids;
        for (const auto& entry : log->Entries()) {
            if (entry.category == Hosting::Host::Category) {
                ids.push_back(entry.eventId);
            }
        }
        // One failure must be reported once, and as that of a running service: a host that took
        // the finished task for a failed start would write event 11 instead.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 9), 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 10), 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 11), 0);
    }
}

TEST(Host, AFailingNoticeReactionIsReportedAndTheOthersRun) {
    HostFixture fixture(Behaviour::RunUntilStopped);
    bool laterRan = false;
    fixture.host->Lifetime().Started().Attach([] { throw std::runtime_error("reaction broke"); });
    // Attached after the throwing reaction: if they run in that order, an exception that cut the
    // round short would leave laterRan false.
    fixture.host->Lifetime().Started().Attach([&] { laterRan = true; });
    fixture.host->Lifetime().Stopped().Attach(
        [] { throw std::runtime_error("stopped reaction broke"); });
    fixture.host->Start();
    fixture.host->Lifetime().StopApplication();
    fixture.host->Stop();
    fixture.host->Release();
    EXPECT_TRUE(laterRan);
    // Event 6 reports the failed started reaction and event 8 the failed stopped one. Neither
    // exception leaves Start or Stop, so the host still goes through its whole life.
    ASSERT_EQ(fixture.WithEventId(6).size(), 1u);
    EXPECT_EQ(fixture.WithEventId(6)[0].message, "An error occurred starting the application");
    EXPECT_EQ(fixture.WithEventId(6)[0].level, LogLevel::Critical);
    ASSERT_EQ(fixture.WithEventId(8).size(), 1u);
    EXPECT_EQ(fixture.WithEventId(8)[0].message, "An error occurred stopping the application");
}

// The first stopping reaction wakes the host's stop, which may end the process: a stop request
// made meanwhile on another thread returns only once the reactions still running on the firing
// thread have run, so that none of their lines is lost. One that a reaction makes returns at once.
TEST(Host, AStopRequestReturnsOnlyOnceTheStoppingReactionsHaveRun) {
    HostFixture fixture(Behaviour::RunUntilStopped);
    Hosting::ApplicationLifetime& lifetime = fixture.host->Lifetime();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> order;
    lifetime.Stopping().Attach([&] {
        // Made on the firing thread itself: to wait for the reactions here would be to wait for
        // this very reaction, a deadlock.
        lifetime.StopApplication();
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Gives up the mutex while it waits, so the test can see entered and set released. The
        // condition is checked before waiting, so a notice sent early is not lost.
        changed.wait(lock, [&] { return released; });
        order.push_back("reaction ended");
    });
    fixture.host->Start();
    // Fires the notice and stays inside the reaction above until released is set, so the second
    // request comes while a reaction is still running.
    std::thread first([&] { lifetime.StopApplication(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    // If this request returned early, its line would go in first during the pause below and the
    // order would be reversed.
    std::thread second([&] {
        lifetime.StopApplication();
        std::lock_guard lock(mutex);
        order.push_back("second request returned");
    });
    std::this_thread::sleep_for(50ms);  // time for a request that does not wait to return
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    first.join();
    second.join();
    fixture.host->Stop();
    fixture.host->Release();
    EXPECT_EQ(order, (std::vector<std::string>{"reaction ended", "second request returned"}));
}

TEST(HostBuilder, ReadsTheTimeoutsOnlyFromPlainDigits) {
    struct Case {
        const char* value;
        long long expected;
    };
    // 30 is the default, taken without an error when the text is not digits throughout. "5.0" is
    // refused as a whole and not cut to 5, while "0" is a real value and stays zero.
    const Case cases[] = {{"5", 5},   {"0", 0},   {"-5", 30}, {"5.0", 30},
                          {" 5", 30}, {"+5", 30}, {"", 30}};
    for (const auto& c : cases) {
        auto builder = Hosting::HostBuilder::CreateDefault(
            {std::string("--shutdownTimeoutSeconds=") + c.value}, TestSupport::TestProgram);
        builder.ClearLogDestinations();
        auto host = builder.Build();
        EXPECT_EQ(host->Services().Options().shutdownTimeout.count(), c.expected) << c.value;
    }
}

TEST(HostBuilder, RefusesAShortSwitchWithAValue) {
    // CreateDefault and Build stand in one statement, so the refusal may come from either. The
    // same switch without a value is accepted.
    EXPECT_THROW(Hosting::HostBuilder::CreateDefault({"-x=1"}, TestSupport::TestProgram).Build(),
                 std::exception);
    EXPECT_NO_THROW(Hosting::HostBuilder::CreateDefault({"-x"}, TestSupport::TestProgram).Build());
}
