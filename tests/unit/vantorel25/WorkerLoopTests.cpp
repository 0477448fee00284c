// The update loop: passes, early ends, failures and stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "WorkerFixture.h"
#include "platform/SharedFile.h"

using namespace std::chrono_literals;
using Answer = TestSupport::ScriptedClient::Answer;
using Logging::LogLevel;
using TestSupport::WorkerFixture;

namespace {

constexpr const char* Start = "VantorelClient service starting up.";
constexpr const char* Stop = "VantorelClient service stopping.";
constexpr const char* PassFailed = "Error during IP fetch/update loop";
const std::string RecordUrl = WorkerFixture::DnsApiUrl + "/myhost";

// Runs the worker's loop and stops it as the host would.
struct Loop {
    WorkerFixture& f;

    void Begin() { (void)f.worker->StartAsync({}); }
    Async::Task<void> Running() const { return *f.worker->ExecuteTask(); }
    void End() {
        ASSERT_TRUE(f.worker->StopAsync({}).Wait(5s));
        ASSERT_TRUE(Running().Wait(5s));
    }
    // Runs until the message has been written n times, then stops.
    void RunUntil(const std::string& message, std::size_t times = 1) {
        Begin();
        ASSERT_TRUE(f.log->WaitForCount(message, times)) << "waiting for " << message;
        End();
    }
};

void ServeIps(WorkerFixture& f, Answer current, Answer record) {
    f.client->On("GET", WorkerFixture::CurrentIpUrl, std::move(current));
    f.client->On("GET", RecordUrl, std::move(record));
}

}  // namespace

TEST(UpdateLoop, AnAlreadyCancelledTokenWritesOnlyTheStartAndStopRecords) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    std::stop_source start;
    start.request_stop();
    auto started = f.worker->StartAsync(start.get_token());
    ASSERT_TRUE(started.IsCompleted());
    EXPECT_TRUE(f.worker->ExecuteTask()->IsCompleted());
    EXPECT_EQ(f.Messages(), (std::vector<std::string>{Start, Stop}));
    EXPECT_FALSE(f.holder->Created());
    EXPECT_FALSE(f.dir.Exists("UpdateLog.txt"));
}

TEST(UpdateLoop, AMissingFileIsReportedEachPassUntilItAppears) {
    WorkerFixture f(50ms);
    Loop loop{f};
    std::string missing = "hostname.txt not found at " + f.dir.File("hostname.txt");
    loop.Begin();
    ASSERT_TRUE(f.log->WaitForCount(missing, 2));
    auto record = f.Find(missing);
    EXPECT_EQ(record->level, LogLevel::Warning);
    EXPECT_EQ(record->arguments, std::vector<std::string>{f.dir.File("hostname.txt")});
    EXPECT_FALSE(f.holder->Created());  // no request was made, so no client exists
    EXPECT_TRUE(f.client->Requests().empty());

    ServeIps(f, {200, "203.0.113.7"}, {200, "203.0.113.7"});
    f.dir.Write("hostname.txt", "myhost");  // read at the next pass, without a restart
    ASSERT_TRUE(f.log->WaitForMessage("IP unchanged (203.0.113.7), skipping update"));
    loop.End();
    EXPECT_FALSE(f.dir.Exists("UpdateLog.txt"));
}

TEST(UpdateLoop, ADirectoryNamedLikeTheFileCountsAsMissing) {
    WorkerFixture f(50ms);
    std::filesystem::create_directory(f.dir.Path() / "hostname.txt");
    Loop{f}.RunUntil("hostname.txt not found at " + f.dir.File("hostname.txt"));
    EXPECT_TRUE(f.client->Requests().empty());
}

TEST(UpdateLoop, ReadsTheLabelInAnyOfItsEncodings) {
    const std::pair<std::string, std::string> cases[] = {
        {"  myhost\r\n", "myhost"},
        {"my host", "my host"},
        {"myhost", "myhost"},
        {"\xEF\xBB\xBFmyhost", "myhost"},
        {std::string("\xFF\xFEm\0y\0h\0o\0s\0t\0", 14), "myhost"},
        {std::string("\0\0\xFE\xFF\0\0\0m", 8), "m"},
    };
    for (const auto& [content, label] : cases) {
        WorkerFixture f;
        f.dir.Write("hostname.txt", content);
        f.client->On("GET", WorkerFixture::CurrentIpUrl, Answer{200, "1.2.3.4"});
        Loop{f}.RunUntil(std::string("No DNS record found for ") + label);
    }
}

TEST(UpdateLoop, AnEmptyLabelEndsThePassEarly) {
    for (std::string content :
         {std::string(), std::string(" \t\r\n"), std::string("\xEF\xBB\xBF")}) {
        WorkerFixture f;
        f.dir.Write("hostname.txt", content);
        Loop{f}.RunUntil("hostname.txt is empty", 2);
        EXPECT_EQ(f.Find("hostname.txt is empty")->level, LogLevel::Warning);
        EXPECT_TRUE(f.client->Requests().empty());
    }
}

TEST(UpdateLoop, EqualAddressesSkipTheUpdate) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, {200, ""}, {200, " "});
    Loop{f}.RunUntil("IP unchanged (), skipping update", 2);
    EXPECT_EQ(f.client->CountOf("POST", WorkerFixture::DnsApiUrl), 0u);
    EXPECT_FALSE(f.dir.Exists("UpdateLog.txt"));
}

TEST(UpdateLoop, AMissingOrFailedRecordLeadsToAnUpdate) {
    const Answer records[] = {{404, "", "Not Found"}, {500, "", "Internal Server Error"}};
    for (const auto& record : records) {
        WorkerFixture f;
        f.dir.Write("hostname.txt", "myhost");
        ServeIps(f, {200, "203.0.113.7\n"}, record);
        f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{200, "Record set"});
        Loop{f}.RunUntil("Update sent: myhost \u2192 203.0.113.7, server responded: Record set");
        EXPECT_EQ(f.UpdateLog(),
                  "01/03/2025 09:05:00: Updated myhost: <none> \u2192 203.0.113.7\r\n");
        auto posts = f.client->Requests();
        EXPECT_EQ(posts.back().body, "{ \"name\": \"myhost\" }");
    }
}

TEST(UpdateLoop, AddressesThatDifferOnlyInCaseAreDifferent) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, {200, "2001:db8::1"}, {200, "2001:DB8::1"});
    f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{200, "ok"});
    Loop{f}.RunUntil("Update sent: myhost \u2192 2001:db8::1, server responded: ok", 2);
    EXPECT_NE(f.UpdateLog().find("Updated myhost: 2001:DB8::1 \u2192 2001:db8::1\r\n"),
              std::string::npos);
}

TEST(UpdateLoop, ARefusedUpdateIsAPassFailure) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, {200, "203.0.113.7"}, {404, ""});
    f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{503, "", "Service Unavailable"});
    Loop{f}.RunUntil(PassFailed, 2);  // the next pass tries again
    auto failure = f.Find(PassFailed);
    EXPECT_EQ(failure->level, LogLevel::Error);
    EXPECT_TRUE(failure->error);
    EXPECT_EQ(f.UpdateLog().substr(0, 21 + 7), "01/03/2025 09:05:00: Error: ");
    EXPECT_NE(f.UpdateLog().find("Error: Response status code does not indicate success: 503 "
                                 "(Service Unavailable).\r\n"),
              std::string::npos);
    for (const auto& message : f.Messages()) {
        EXPECT_EQ(message.rfind("Update sent", 0), std::string::npos);
    }
}

TEST(UpdateLoop, AFailedUpdateMessageAppendIsCaughtAfterTheUpdateSentRecord) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, {200, "1.1.1.1"}, {404, ""});
    f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{200, "ok"});
    int calls = 0;
    f.clock = [&calls]() -> Platform::LocalDateTime {
        if (++calls == 1) {
            throw std::runtime_error("the clock could not be read");
        }
        return {2025, 1, 3, 9, 5, 0, 0};
    };
    Loop{f}.RunUntil(PassFailed);
    auto messages = f.Messages();
    auto sent = std::find(messages.begin(), messages.end(),
                          "Update sent: myhost \u2192 1.1.1.1, server responded: ok");
    auto failed = std::find(messages.begin(), messages.end(), PassFailed);
    EXPECT_LT(sent, failed);
    EXPECT_EQ(f.UpdateLog(), "01/03/2025 09:05:00: Error: the clock could not be read\r\n");
}

TEST(UpdateLoop, AnUpdateLogHeldByAnotherWriterEndsTheLoopWithThatFailure) {
    WorkerFixture f;
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, {200, "1.1.1.1"}, {404, ""});
    f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{200, "ok"});
    auto held = Platform::SharedFile::OpenForWriting(f.dir.File("UpdateLog.txt"),
                                                     Platform::WriteMode::CreateOrOpen);
    Loop loop{f};
    loop.Begin();
    ASSERT_TRUE(loop.Running().Wait(10s));
    EXPECT_TRUE(loop.Running().IsFaulted());
    EXPECT_FALSE(loop.Running().IsCanceled());
    EXPECT_EQ(f.Count(Stop), 0u);
    EXPECT_EQ(f.Count(PassFailed), 1u);
    held.Close();
}

TEST(UpdateLoop, ALabelWithQuotesAndBackslashesGivesValidJson) {
    WorkerFixture f;
    std::string label = "my\"ho\\st";
    f.dir.Write("hostname.txt", label);
    f.client->On("GET", WorkerFixture::CurrentIpUrl, Answer{200, "1.1.1.1"});
    f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{200, "ok"});
    Loop{f}.RunUntil("Update sent: " + label + " \u2192 1.1.1.1, server responded: ok");
    auto requests = f.client->Requests();
    auto post = std::find_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(nlohmann::json::parse(*post->body).at("name"), label);
    EXPECT_EQ(Vantorel25::Worker::UpdateBody("myhost").size(), 20u);
}

TEST(UpdateLoop, StopsAtEachKindOfWait) {
    struct Case {
        const char* name;
        std::function<void(WorkerFixture&)> arrange;
        const char* waitFor;                  // the loop is waiting once this record is there
        std::vector<std::string> afterwards;  // records expected after the stop, in order
        const char* errorEntry;               // the update-log message, or nullptr
    };
    const std::vector<Case> cases = {
        {"closing wait",
         [](WorkerFixture& f) {
             ServeIps(f, {200, "1.1.1.1"}, {200, "1.1.1.1"});
         },
         "IP unchanged (1.1.1.1), skipping update",
         {Stop},
         nullptr},
        {"early-end wait",
         [](WorkerFixture& f) { f.dir.Write("hostname.txt", ""); },
         "hostname.txt is empty",
         {PassFailed, Stop},
         "Error: A task was canceled."},
        {"current-IP request",
         [](WorkerFixture& f) {
             ServeIps(f, Answer{.delay = 60s}, {200, ""});
         },
         nullptr,
         {"Exception fetching current IP", PassFailed, Stop},
         "Error: A task was canceled."},
        {"record lookup",
         [](WorkerFixture& f) {
             ServeIps(f, {200, "1.1.1.1"}, Answer{.delay = 60s});
         },
         nullptr,
         {"Exception fetching DNS record", PassFailed, Stop},
         "Error: A task was canceled."},
        {"update request",
         [](WorkerFixture& f) {
             ServeIps(f, {200, "1.1.1.1"}, {404, ""});
             f.client->On("POST", WorkerFixture::DnsApiUrl, Answer{.delay = 60s});
         },
         "No DNS record found for myhost",
         {PassFailed, Stop},
         "Error: The operation was canceled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFixture f(60s);
        f.dir.Write("hostname.txt", "myhost");
        c.arrange(f);
        Loop loop{f};
        loop.Begin();
        if (c.waitFor != nullptr) {
            ASSERT_TRUE(f.log->WaitForMessage(c.waitFor));
        } else {
            ASSERT_TRUE(TestSupport::Eventually([&] { return !f.client->Requests().empty(); }));
        }
        // Requests are under way once recorded; give a delayed answer a moment to be awaited.
        std::this_thread::sleep_for(20ms);
        auto before = f.Messages().size();
        loop.End();
        auto messages = f.Messages();
        std::vector<std::string> after(messages.begin() + static_cast<long>(before),
                                       messages.end());
        EXPECT_EQ(after, c.afterwards);
        if (c.errorEntry != nullptr) {
            EXPECT_EQ(f.UpdateLog(), std::string("01/03/2025 09:05:00: ") + c.errorEntry + "\r\n");
        } else {
            EXPECT_FALSE(f.dir.Exists("UpdateLog.txt"));
        }
        EXPECT_EQ(f.client->CountOf("POST", WorkerFixture::DnsApiUrl),
                  std::string(c.name) == "update request" ? 1u : 0u);
    }
}

TEST(UpdateLoop, EachPassWaitsOnceAfterItsWork) {
    WorkerFixture f(300ms);
    f.dir.Write("hostname.txt", "myhost");
    ServeIps(f, Answer{200, "1.1.1.1", "OK", {}, 200ms}, {200, "1.1.1.1"});
    Loop loop{f};
    auto started = std::chrono::steady_clock::now();
    loop.RunUntil("IP unchanged (1.1.1.1), skipping update", 3);
    // Three passes of 200 ms of work and two waits of 300 ms between them.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * 200ms + 2 * 300ms);
    EXPECT_EQ(f.client->CountOf("GET", WorkerFixture::CurrentIpUrl), 3u);
}
