// The console lifetime's own handler of the console events, driven directly: Wine cannot send the
// shut-down event, and a real one would end the test process.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosting/ConsoleLifetime.h"
#include "support/RecordingLog.h"

using namespace std::chrono_literals;
using Platform::ConsoleEvent;

namespace {

// A console lifetime whose console events the test sends itself.
struct ConsoleFixture {
    explicit ConsoleFixture(std::chrono::seconds shutdownTimeout = 30s) {
        factory->AddDestination(log);
        Hosting::HostOptions options;
        options.shutdownTimeout = shutdownTimeout;
        lifetime = std::make_unique<Hosting::ConsoleLifetime>(
            application, Hosting::HostEnvironment{}, options,
            Logging::Logger(factory, Hosting::ConsoleLifetime::Category),
            [this](std::function<void(ConsoleEvent)> h) {
                handler = std::move(h);
                return std::make_unique<Platform::ConsoleControl>();
            });
        lifetime->WaitForStartAsync({}).Get();
        application.Stopped().Attach([this] { Note("stopped notice"); });
    }
    // The release ends every handler's wait before the threads that run them are joined.
    ~ConsoleFixture() { lifetime->Release(); }

    // Sends the event on a thread of its own, as the system does; notes when the handler returns.
    std::shared_future<void> Send(ConsoleEvent event) {
        sent.push_back(std::async(std::launch::async, [this, event] {
                           handler(event);
                           Note("handler returned");
                       }).share());
        return sent.back();
    }

    // The host's stop from its stopped notice to its end, as the host runs it.
    void EndHostStop() {
        application.NotifyStopped();
        lifetime->StopAsync({}).Get();
    }

    void Note(std::string what) {
        std::lock_guard lock(mutex);
        notes.push_back(std::move(what));
    }
    std::vector<std::string> Notes() {
        std::lock_guard lock(mutex);
        return notes;
    }

    std::shared_ptr<Logging::LoggerFactory> factory = std::make_shared<Logging::LoggerFactory>();
    std::shared_ptr<TestSupport::RecordingLog> log = std::make_shared<TestSupport::RecordingLog>();
    Hosting::ApplicationLifetime application{Logging::Logger(factory, "Hosting.Notices")};
    std::unique_ptr<Hosting::ConsoleLifetime> lifetime;
    std::function<void(ConsoleEvent)> handler;
    std::mutex mutex;
    std::vector<std::string> notes;
    std::vector<std::shared_future<void>> sent;  // last: joined after the release
};

TEST(ConsoleLifetime, TheShutDownHandlerReturnsOnlyAfterTheHostsStopHasEnded) {
    ConsoleFixture console;
    auto returned = console.Send(ConsoleEvent::Shutdown);
    ASSERT_TRUE(console.log->WaitForCount("Application is shutting down...", 1));
    // The system would end the process once the handler returns: it must still be waiting.
    EXPECT_EQ(returned.wait_for(300ms), std::future_status::timeout);
    console.EndHostStop();
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(console.Notes(), (std::vector<std::string>{"stopped notice", "handler returned"}));
}

TEST(ConsoleLifetime, CtrlCAndCtrlBreakStopTheHostAndReturnAtOnce) {
    for (ConsoleEvent event : {ConsoleEvent::Interrupt, ConsoleEvent::Break}) {
        ConsoleFixture console;
        ASSERT_EQ(console.Send(event).wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(console.application.Stopping().HasFired());
        EXPECT_EQ(console.Notes(), std::vector<std::string>{"handler returned"});
    }
}

TEST(ConsoleLifetime, ClosingOrLoggingOffStartsNoStopButWaitsForOneUnderWay) {
    for (ConsoleEvent event : {ConsoleEvent::Close, ConsoleEvent::Logoff}) {
        ConsoleFixture console;
        ASSERT_EQ(console.Send(event).wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(console.application.Stopping().HasFired());
        EXPECT_EQ(console.log->Messages(), std::vector<std::string>{});

        // During a stop begun by Ctrl+C, the process is held until that stop has ended.
        ASSERT_EQ(console.Send(ConsoleEvent::Interrupt).wait_for(10s), std::future_status::ready);
        auto returned = console.Send(event);
        EXPECT_EQ(returned.wait_for(300ms), std::future_status::timeout);
        console.EndHostStop();
        ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(console.Notes().back(), "handler returned");
        EXPECT_EQ(console.Notes().at(2), "stopped notice");
    }
}

TEST(ConsoleLifetime, TheShutDownWaitEndsAtTheShutdownTimeOutOrAtTheRelease) {
    {
        ConsoleFixture console(1s);  // the host's stop never ends here
        ASSERT_EQ(console.Send(ConsoleEvent::Shutdown).wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(console.application.Stopping().HasFired());
    }
    {
        ConsoleFixture console(9999999999s);  // no overflow into a wait that ends at once
        auto returned = console.Send(ConsoleEvent::Shutdown);
        ASSERT_TRUE(console.log->WaitForCount("Application is shutting down...", 1));
        EXPECT_EQ(returned.wait_for(300ms), std::future_status::timeout);
        console.lifetime->Release();  // the host released without a stop: nothing to wait for
        ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
