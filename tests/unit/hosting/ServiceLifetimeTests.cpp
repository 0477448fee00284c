/*
 * Runs a host against a fake service manager and a recording log, then compares the reports,
 * entries, log records and failures with those expected for stops, shutdowns, failed starts and
 * failed workers. ServiceHost does the wiring: Build hands the fake connection to the host, a
 * background thread runs it, and the test drives the manager from its own thread. Tests wait for a
 * message or report before the next step, because the order of the two threads is otherwise open.
 * Further tests call the lifetime directly or look at the entries the event log destination
 * writes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "async/Cancellation.h"
#include "hosting/HostBuilder.h"
#include "hosting/ServiceLifetime.h"
#include "logging/ErrorText.h"
#include "logging/EventLogDestination.h"
#include "platform/ProcessInfo.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "unit/hosting/FakeServiceManager.h"
#include "unit/hosting/TestHost.h"

using namespace std::chrono_literals;
using Hosting::ServiceLifetime;
using Platform::EventLogEntryType;
using Status = Platform::ServiceStatus;
using TestSupport::FakeServiceManager;
using TestSupport::RecordingLog;

namespace {

using Behaviour = TestSupport::TestService::Behaviour;

constexpr const char* ServiceName = "VantorelTestService";

// A host built as the program builds it, with the service manager and the event log faked.
struct ServiceHost {
    std::shared_ptr<FakeServiceManager> manager = std::make_shared<FakeServiceManager>();
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<Platform::EventLogEntry> eventLog;
    std::mutex eventLogMutex;
    // Passed to the worker as a token. A HoldStop worker keeps the host's stop open until this
    // source is fired.
    std::stop_source releaseWorker;
    // Members are destroyed in reverse order, so the host goes before the event log vector and its
    // mutex, which a callback from Build reaches through this.
    std::unique_ptr<Hosting::Host> host;
    std::thread runner;
    // Written by the runner thread without a lock, so read it only after Join; the join makes the
    // write visible.
    std::exception_ptr runFailure;

    // Runs also when a failed ASSERT leaves a test early. A std::thread that is still joinable
    // when destroyed ends the process, hence the join, and the worker is released first because a
    // held worker would keep the runner from finishing. After Join, or when no runner was started,
    // there is nothing to join.
    ~ServiceHost() {
        releaseWorker.request_stop();
        if (runner.joinable()) {
            runner.join();
        }
    }

    // Wires the host but does not start it. The callbacks capture this, so the fixture must stay
    // where it is for as long as the host exists. Settings come by value because a default level
    // is added to them.
    void Build(Behaviour behaviour, Settings::KeyValues settings = {}) {
        auto builder = Hosting::HostBuilder::CreateDefault({"--applicationName=TestApp"},
                                                           TestSupport::TestProgram);
        // The default destinations are cleared before the two of the test are added; in the other
        // order these would go too.
        builder.ClearLogDestinations().AddLogDestination(log);
        builder.AddLogDestination(std::make_shared<Logging::EventLogDestination>(
            TestSupport::TestProgram.consoleEventSource,
            [this](const Platform::EventLogEntry& entry) {
                std::lock_guard lock(eventLogMutex);
                eventLog.push_back(entry);
            }));
        // Replaces a default level passed by the caller, so a test cannot choose its own through
        // this key.
        settings["Logging:LogLevel:Default"] = "Debug";
        builder.AddAppSettings(std::make_shared<Settings::MemorySource>(settings));
        builder.UseServiceLifetime();
        // The lambda holds its own shared_ptr to the fake, which keeps the fake alive as long as
        // the connection function.
        builder.UseServiceConnection([m = manager] { return m->Connect(); },
                                     manager->EntryWriter());
        builder.ConfigureServices([this, behaviour](Hosting::ServiceCollection& services) {
            services.AddHostedService([this, behaviour](const Hosting::ServiceProvider& provider) {
                return std::make_shared<TestSupport::TestService>(
                    provider.CreateLogger("Test.Worker"), behaviour, releaseWorker.get_token());
            });
        });
        host = builder.Build();
    }

    // Builds the host, has the manager start the service as soon as it connects, and runs the
    // host on a thread of its own until the service has reported running.
    testing::AssertionResult RunStartedService(Behaviour behaviour,
                                               Settings::KeyValues settings = {}) {
        // Must be set before the host runs, because the fake gives the start at the moment of
        // connecting. Without a name here the start would wait for an explicit Start call.
        manager->startAtOnce = ServiceName;
        Build(behaviour, std::move(settings));
        RunInBackground();
        if (!log->WaitForMessage("Hosting started")) {
            return testing::AssertionFailure() << "the host did not start";
        }
        // The service reports running after it has let the host's start go on.
        if (!manager->WaitForReport(Status::Running)) {
            // A failure is returned rather than asserted, so the caller's ASSERT_TRUE ends the
            // test itself; the destructor then deals with the running thread.
            return testing::AssertionFailure() << "the service did not report running";
        }
        return testing::AssertionSuccess();
    }

    void RunInBackground() {
        // An exception that left the thread function would end the whole process, so it is kept
        // for the test to examine after Join.
        runner = std::thread([this] {
            try {
                host->Run();
            } catch (...) {
                runFailure = std::current_exception();
            }
        });
    }
    // Blocks until Run has returned or thrown. Call it once per RunInBackground: joining a thread
    // that is not joinable throws std::system_error.
    void Join() { runner.join(); }

    std::vector<std::string> Messages() const { return log->Messages(); }
    // Counts exact matches of the whole message, so a longer message that merely contains the text
    // is not counted.
    std::size_t Count(const std::string& message) const {
        auto messages = Messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    // Returns a copy made under the lock, since host threads may still be adding entries.
    std::vector<Platform::EventLogEntry> EventLog() {
        std::lock_guard lock(eventLogMutex);
        return eventLog;
    }
};

using Texts = std::vector<std::string>;

}  // namespace

// Follows one ordinary life of a service: the first half checks the state while it runs, the
// second half what the stop adds.
TEST(ServiceLifetime, StartsOnTheManagersStartAndStopsOnItsStop) {
    ServiceHost fixture;
    ASSERT_TRUE(fixture.RunStartedService(Behaviour::RunUntilStopped));

    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running}));
    auto entries = fixture.manager->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, ServiceName);
    EXPECT_EQ(entries[0].type, EventLogEntryType::Information);
    EXPECT_EQ(entries[0].text, "Service started successfully.");

    auto records = fixture.log->Entries();
    auto started = std::find_if(records.begin(), records.end(), [](const auto& e) {
        return e.message.rfind("Application started. ", 0) == 0;
    });
    // An ASSERT, because the lines below dereference the iterator.
    ASSERT_NE(started, records.end());
    EXPECT_EQ(started->category, "Hosting.Lifetime");
    // The content root depends on where the test runs, so it is taken from the record's second
    // argument and the full text is rebuilt around it.
    EXPECT_EQ(started->message,
              "Application started. Hosting environment: Production; Content root path: " +
                  started->arguments.at(1));
    // The wording for a console must not appear when the host runs as a service.
    EXPECT_EQ(fixture.Count("Application started. Press Ctrl+C to shut down."), 0u);
    // The worker's start record comes before the host's start message.
    auto workerStart = std::find_if(records.begin(), records.end(),
                                    [](const auto& e) { return e.message == "service starting"; });
    // Both iterators point into the same vector, so the comparison is one of log order. A missing
    // worker record gives end(), which is not less than started, and fails the check as well.
    EXPECT_LT(workerStart, started);

    fixture.manager->Stop();
    // After the join the run is over, so the reports and entries compared below are complete.
    fixture.Join();
    EXPECT_FALSE(fixture.runFailure);
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running, Status::StopPending,
                                   Status::Stopped}));
    EXPECT_EQ(fixture.manager->EntryTexts(),
              (Texts{"Service started successfully.", "Service stopped successfully."}));
    EXPECT_EQ(fixture.Count("Application is shutting down..."), 1u);
    EXPECT_EQ(fixture.Count("service stopping"), 1u);
    EXPECT_TRUE(fixture.manager->Ended());
    // The exit code is checked on both sides: the one that went to the manager with the stopped
    // report and the one the application keeps.
    EXPECT_EQ(fixture.manager->StoppedExitCode(), 0u);
    EXPECT_EQ(fixture.host->Lifetime().ExitCode(), 0);
}

// Differs from a stop in two ways: Running is followed directly by Stopped, and the closing entry
// speaks of a shutdown. The worker is still stopped in the ordinary way, once.
TEST(ServiceLifetime, AShutdownStopsWithoutStopPending) {
    ServiceHost fixture;
    ASSERT_TRUE(fixture.RunStartedService(Behaviour::RunUntilStopped));
    fixture.manager->Shutdown();
    fixture.Join();
    EXPECT_FALSE(fixture.runFailure);
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running, Status::Stopped}));
    EXPECT_EQ(fixture.manager->EntryTexts(),
              (Texts{"Service started successfully.", "Service has been successfully shut down."}));
    EXPECT_EQ(fixture.Count("service stopping"), 1u);
}

// No request comes from the manager here. The worker's failure alone has to bring the host down,
// or Join would not return.
TEST(ServiceLifetime, AFailedWorkerStopsTheServiceWithAnErrorCode) {
    ServiceHost fixture;
    fixture.manager->startAtOnce = ServiceName;
    fixture.Build(Behaviour::FailAfterStart);
    fixture.RunInBackground();
    fixture.Join();  // the failure made the host stop itself
    // Run returns normally although the worker failed; the failure shows in the exit code instead
    // of an exception.
    EXPECT_FALSE(fixture.runFailure);
    EXPECT_EQ(fixture.host->Lifetime().ExitCode(), 1);
    auto records = fixture.log->Entries();
    // Exact counts, so a record logged twice fails the test just as a missing one does.
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(), [](const auto& e) { return e.eventId == 9; }),
        1);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& e) { return e.eventId == 10; }),
              1);
    // The reports and entries of an ordinary stop, but the report stopped carries an error.
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running, Status::StopPending,
                                   Status::Stopped}));
    EXPECT_EQ(fixture.manager->StoppedExitCode(), 1u);
    EXPECT_EQ(fixture.manager->EntryTexts(),
              (Texts{"Service started successfully.", "Service stopped successfully."}));
}

// Sends Stop, Start, Stop, Stop, Shutdown and Stop by hand, with the host's start and stop between
// them. The start has no answer, so five answers are expected: false for the stop before the
// start, true for the one carried out, false for the two that arrive while it is held, and false
// for the one after the end.
TEST(ServiceLifetime, IgnoresRequestsBeforeTheStartWhileStoppingAndAfterTheStopAndSaysSo) {
    ServiceHost fixture;
    fixture.Build(Behaviour::HoldStop);
    fixture.manager->Stop();  // before the start: nothing to stop yet
    // Given before the host starts, because Start runs on this same thread and waits for the
    // manager's start.
    fixture.manager->Start(ServiceName);
    fixture.host->Start();
    // An ignored request leaves no report to wait for, so the fake is drained before the reports
    // are compared.
    fixture.manager->Drain();
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running}));

    fixture.manager->Stop();
    // Makes sure the first stop has been taken up before further requests are sent; otherwise it
    // would be open which of them was carried out.
    ASSERT_TRUE(fixture.manager->WaitForReport(Status::StopPending));
    // Host::Stop blocks while the worker holds on, so it needs a thread of its own while this one
    // keeps sending requests.
    std::thread stopper([&] {
        fixture.host->WaitForStopRequest();
        fixture.host->Stop();
    });
    // The worker holds the stop: the service stays stop-pending, and requests change nothing.
    fixture.manager->Stop();
    fixture.manager->Shutdown();
    fixture.manager->Drain();
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running, Status::StopPending}));
    EXPECT_EQ(fixture.manager->EntryTexts(), (Texts{"Service started successfully."}));

    // The release must come before the join: the stopper cannot finish while the worker is held.
    fixture.releaseWorker.request_stop();
    stopper.join();
    fixture.manager->Stop();  // after the stop
    fixture.manager->Drain();
    // The final reports are compared after the release, since it waits until the stop has reported
    // stopped.
    fixture.host->Release();
    EXPECT_EQ(fixture.manager->Reports(),
              (std::vector<Status>{Status::StartPending, Status::Running, Status::StopPending,
                                   Status::Stopped}));
    EXPECT_EQ(fixture.manager->EntryTexts(),
              (Texts{"Service started successfully.", "Service stopped successfully."}));
    EXPECT_EQ(fixture.Count("Application is shutting down..."), 1u);
    // Only the stop that was carried out is answered as taken; the manager hears of the others
    // that they were not (the Windows connection answers ERROR_CALL_NOT_IMPLEMENTED).
    EXPECT_EQ(fixture.manager->Answers(), (std::vector<bool>{false, true, false, false, false}));
}

// The host runs on the test's own thread, because a failing start makes Run throw instead of
// block.
TEST(ServiceLifetime, AFailedConnectionFailsTheStartWithStoppedWithoutStarting) {
    ServiceHost fixture;
    fixture.manager->connectFailure = "no service manager here";
    fixture.Build(Behaviour::RunUntilStopped);
    try {
        fixture.host->Run();
        FAIL() << "the start should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Stopped without starting");
        // The outer message tells only that the start failed; the description must also carry the
        // nested cause after the arrow. std::current_exception gives the error only inside the
        // handler.
        EXPECT_EQ(Logging::DescribeError(std::current_exception()),
                  "std::runtime_error: Stopped without starting\n ---> std::runtime_error: no "
                  "service manager here");
    }
    // The connection comes before the worker, so neither the worker's start nor a report nor an
    // entry may be seen.
    EXPECT_EQ(fixture.Count("service starting"), 0u);
    EXPECT_TRUE(fixture.manager->Entries().empty());
    EXPECT_TRUE(fixture.manager->Reports().empty());
}

// No start is arranged with the fake, so the host hangs in its start until the application is
// asked to stop.
TEST(ServiceLifetime, AStopRequestWhileWaitingForTheManagerFailsTheStart) {
    ServiceHost fixture;
    fixture.Build(Behaviour::RunUntilStopped);
    fixture.RunInBackground();
    // Waiting for this message puts the stop request inside the start, not before it.
    ASSERT_TRUE(fixture.log->WaitForMessage("Hosting starting"));
    fixture.host->Lifetime().StopApplication();  // fires the start token
    fixture.Join();
    ASSERT_TRUE(fixture.runFailure);
    // The run must end as a cancellation, which tells a deliberate stop from a failed connection.
    EXPECT_TRUE(Async::IsCancellation(fixture.runFailure))
        << Logging::DescribeError(fixture.runFailure);
    EXPECT_EQ(fixture.Count("service starting"), 0u);
    EXPECT_TRUE(fixture.manager->Reports().empty());
}

// The fake refuses the first report. The start then fails before the worker runs, and the single
// entry is an error that joins a fixed sentence with the text of the refusal.
TEST(ServiceLifetime, AFailedStartReportFailsTheStart) {
    ServiceHost fixture;
    fixture.manager->startAtOnce = ServiceName;
    fixture.manager->failingReport = Status::StartPending;
    fixture.Build(Behaviour::RunUntilStopped);
    EXPECT_THROW(fixture.host->Run(), std::runtime_error);
    EXPECT_EQ(fixture.manager->EntryTexts(),
              (Texts{"Service cannot be started. the manager refused the report"}));
    EXPECT_EQ(fixture.manager->Entries().at(0).type, EventLogEntryType::Error);
    EXPECT_EQ(fixture.Count("service starting"), 0u);
}

// Here the manager has already started the service, so the exception from Run is not enough: the
// manager must also get a stopped report with code 1, or it would go on regarding the service as
// started.
TEST(ServiceLifetime, AStartThatFailsAfterTheManagersStartReportsStoppedWithAnErrorCode) {
    ServiceHost fixture;
    fixture.manager->startAtOnce = ServiceName;
    fixture.Build(Behaviour::FailAtOnce);
    EXPECT_THROW(fixture.host->Run(), std::runtime_error);
    EXPECT_EQ(fixture.Count("Hosting failed to start"), 1u);
    EXPECT_EQ(fixture.manager->Reports().back(), Status::Stopped);
    EXPECT_EQ(fixture.manager->StoppedExitCode(), 1u);
}

// Failing entry writes must not reach the start or the stop; the run ends without an exception and
// with a stopped report.
TEST(ServiceLifetime, EntriesThatCannotBeWrittenChangeNothing) {
    ServiceHost fixture;
    fixture.manager->FailEntries();
    ASSERT_TRUE(fixture.RunStartedService(Behaviour::RunUntilStopped));
    fixture.manager->Stop();
    fixture.Join();
    EXPECT_FALSE(fixture.runFailure);
    EXPECT_EQ(fixture.manager->Reports().back(), Status::Stopped);
}

// The worker is released only by the fixture's destructor, after the checks, so the one second of
// the time-out is bound to run out.
TEST(ServiceLifetime, AWorkerThatOutlastsTheShutdownTimeOutStillEndsTheService) {
    ServiceHost fixture;
    ASSERT_TRUE(fixture.RunStartedService(Behaviour::HoldStop, {{"shutdownTimeoutSeconds", "1"}}));
    fixture.manager->Stop();
    fixture.Join();
    // The host's stop fails, so the program ends with a failure; the manager still sees stopped.
    ASSERT_TRUE(fixture.runFailure);
    EXPECT_EQ(Logging::DescribeError(fixture.runFailure),
              "Async::OperationCanceledError: The host did not stop within the shutdown time-out "
              "of 1 seconds.");
    EXPECT_EQ(fixture.manager->Reports().back(), Status::Stopped);
    // The entry repeats the message of the exception that Run threw, after a fixed sentence of its
    // own.
    EXPECT_EQ(fixture.manager->EntryTexts(), (Texts{"Service started successfully.",
                                                    "Failed to stop service. The host did not stop "
                                                    "within the shutdown time-out of 1 seconds."}));
    EXPECT_EQ(fixture.manager->Entries().back().type, EventLogEntryType::Error);
}

// Tries zero, ordinary values and huge ones. As nanoseconds, 9999999999 seconds are about 1e19,
// more than the roughly 9.2e18 a signed 64-bit count can hold, so a plain conversion of the
// time-out would overflow and could look like one that has already passed.
TEST(ServiceLifetime, AShutdownTimeOutOfAnySizeLetsAHealthyServiceStop) {
    for (const char* value : {"0", "2", "30", "9999999999", "999999999999"}) {
        bool zero = std::string(value) == "0";
        // A new fixture for each value, so reports and entries from the previous round cannot
        // satisfy these checks.
        ServiceHost fixture;
        ASSERT_TRUE(fixture.RunStartedService(Behaviour::RunUntilStopped,
                                              {{"shutdownTimeoutSeconds", value}}))
            << value;
        fixture.manager->Stop();
        fixture.Join();
        // Waited for rather than counted, because with a time-out of zero the run may end before
        // the worker has logged its stop.
        EXPECT_TRUE(fixture.log->WaitForMessage("service stopping")) << value;
        EXPECT_EQ(fixture.manager->Reports().back(), Status::Stopped) << value;
        // Zero gives the host no time at all, so its stop fails; any other value is time enough.
        EXPECT_EQ(static_cast<bool>(fixture.runFailure), zero) << value;
        EXPECT_EQ(fixture.manager->StoppedExitCode(), zero ? 1u : 0u) << value;
        EXPECT_EQ(fixture.manager->EntryTexts().back(),
                  zero ? "Failed to stop service. The host did not stop within the shutdown "
                         "time-out of 0 seconds."
                       : "Service stopped successfully.")
            << value;
    }
}

// Uses the lifetime without a host, so the token given to StopAsync is under the test's control.
TEST(ServiceLifetime, TheStopFailsAtOnceWhenTheStopTokenHasFired) {
    auto manager = std::make_shared<FakeServiceManager>();
    manager->startAtOnce = "";  // as systemd: no name of its own, so the application name
    Hosting::ApplicationLifetime application{Logging::Logger()};
    Hosting::HostEnvironment environment;
    environment.applicationName = "TestApp";
    ServiceLifetime lifetime(application, environment, Hosting::HostOptions{}, Logging::Logger(),
                             manager->Connect(), manager->EntryWriter());
    auto start = lifetime.WaitForStartAsync({});
    ASSERT_TRUE(start.Wait(10s));
    // Get rethrows a failure of the start, which Wait alone would not show.
    start.Get();
    EXPECT_EQ(lifetime.ServiceName(), "TestApp");
    EXPECT_EQ(manager->Entries().at(0).source, "TestApp");

    std::stop_source fired;
    // Fired before StopAsync is called, so the returned task must already be completed and
    // canceled, although the stop itself goes on behind it.
    fired.request_stop();
    auto stop = lifetime.StopAsync(fired.get_token());
    EXPECT_TRUE(stop.IsCompleted());
    EXPECT_TRUE(stop.IsCanceled());
    // The stop that did run reports stopped; the release waits for it.
    lifetime.Release();
    EXPECT_EQ(manager->Reports().back(), Status::Stopped);
}

// In a service the entry takes the application name as its source and keeps the record's event id,
// here 0.
TEST(ServiceLifetime, TheEventLogTakesTheApplicationNameAndTheRecordsEventIds) {
    ServiceHost fixture;
    ASSERT_TRUE(fixture.RunStartedService(Behaviour::RunUntilStopped));
    fixture.manager->Stop();
    fixture.Join();
    auto entries = fixture.EventLog();
    ASSERT_EQ(entries.size(), 1u);  // only the warning passes the event log's default rule
    EXPECT_EQ(entries[0].source, "TestApp");
    EXPECT_EQ(entries[0].eventId, 0);
    EXPECT_EQ(entries[0].type, EventLogEntryType::Warning);
    EXPECT_EQ(entries[0].text, "Category: Test.Worker\r\nEventId: 0\r\n\r\nservice warning\r\n");
}

// The counterpart without a service lifetime: the application name is set just the same, yet the
// source stays the one given to the destination and the entry carries 1000.
TEST(HostBuilder, InAConsoleTheEventLogKeepsItsDefaultSource) {
    std::vector<Platform::EventLogEntry> entries;
    auto destination = std::make_shared<Logging::EventLogDestination>(
        TestSupport::TestProgram.consoleEventSource,
        [&](const Platform::EventLogEntry& entry) { entries.push_back(entry); });
    auto builder = Hosting::HostBuilder::CreateDefault({"--applicationName=TestApp"},
                                                       TestSupport::TestProgram);
    builder.ClearLogDestinations().AddLogDestination(destination);
    auto host = builder.Build();  // no service lifetime asked for
    // The host is never run; its loggers work as soon as it is built.
    host->Services().CreateLogger("Test.Worker").LogWarning("worker warning");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, TestSupport::TestProgram.consoleEventSource);
    EXPECT_EQ(entries[0].eventId, 1000);
}

// Goes through failures in the build and in the start. As a service each must leave exactly one
// error entry; in a console the same broken settings file must leave none.
TEST(HostBuilder, AFailedBuildOrStartOfAServiceReachesTheEventLog) {
    TestSupport::TempDir root;
    root.Write("appsettings.json", "{ not json");
    // Pointing the content root at this directory makes the build load the broken settings file.
    // Cases without this argument do not meet it.
    const std::string contentRoot = "--contentRoot=" + root.WithSeparator();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool asService;
        bool managerAbsent;
        std::string source;  // of the one entry; empty for none
        // The two configuration failures expect 15 and the failed connection 16, so the id tells
        // which stage broke.
        int eventId;
        const char* reason;
    };
    const Case cases[] = {
        {"a settings file that is no JSON",
         {"--applicationName=TestApp", contentRoot},
         true,
         false,
         "TestApp",
         15,
         "Failed to load configuration from file '"},
        // Refused before the host settings could name the application.
        {"a short switch with a value",
         {"--applicationName=TestApp", "-x=1"},
         true,
         false,
         Platform::ExecutableName(),
         15,
         "The short switch '-x=1' is not defined"},
        {"no service manager to connect to",
         {"--applicationName=TestApp"},
         true,
         true,
         "TestApp",
         16,
         "Stopped without starting"},
        {"the same in a console",
         {"--applicationName=TestApp", contentRoot},
         false,
         false,
         "",
         0,
         ""},
    };
    for (const auto& c : cases) {
        std::vector<Platform::EventLogEntry> entries;
        // Stands outside EXPECT_THROW, so even a bad argument such as -x=1 must not throw here but
        // only from Build or Run.
        auto builder = Hosting::HostBuilder::CreateDefault(c.arguments, TestSupport::TestProgram);
        builder.ClearLogDestinations().AddLogDestination(
            std::make_shared<Logging::EventLogDestination>(
                TestSupport::TestProgram.consoleEventSource,
                [&](const Platform::EventLogEntry& entry) { entries.push_back(entry); }));
        // The filters cannot keep it out.
        builder.AddAppSettings(std::make_shared<Settings::MemorySource>(
            Settings::KeyValues{{"Logging:EventLog:LogLevel:Default", "None"}}));
        auto manager = std::make_shared<FakeServiceManager>();
        if (c.managerAbsent) {
            manager->connectFailure = "no service manager here";
        }
        if (c.asService) {
            builder.UseServiceLifetime();
            builder.UseServiceConnection([manager] { return manager->Connect(); },
                                         manager->EntryWriter());
        }
        // Build and Run share one statement because some cases fail in the first and others in the
        // second.
        EXPECT_THROW(builder.Build()->Run(), std::exception) << c.what;
        if (c.source.empty()) {
            EXPECT_TRUE(entries.empty()) << c.what;
            // The console case ends here, since the checks below index the first entry.
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].source, c.source) << c.what;
        EXPECT_EQ(entries[0].type, EventLogEntryType::Error) << c.what;
        EXPECT_EQ(entries[0].eventId, c.eventId) << c.what;
        // A search with rfind limited to position 0 tests for a prefix.
        EXPECT_EQ(entries[0].text.rfind("Category: Hosting.Host\r\n", 0), 0u) << entries[0].text;
        EXPECT_NE(entries[0].text.find(c.reason), std::string::npos) << entries[0].text;
    }
}
