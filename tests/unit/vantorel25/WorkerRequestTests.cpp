// The worker's three requests and its update log, each on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "WorkerFixture.h"
#include "http/Errors.h"
#include "logging/ErrorText.h"
#include "platform/SharedFile.h"

using namespace std::chrono_literals;
using Answer = TestSupport::ScriptedClient::Answer;
using Logging::ErrorMessage;
using Logging::LogLevel;
using TestSupport::WorkerFixture;

TEST(WorkerConstruction, FormsTheTwoAddressesAndTouchesNothing) {
    WorkerFixture f;
    EXPECT_EQ(f.worker->DnsApiUrl(), "https://dns.test/api/Dns");
    EXPECT_EQ(f.worker->CurrentIpUrl(), "https://dns.test/api/Dns/current-ip");
    EXPECT_TRUE(f.Records().empty());
    EXPECT_FALSE(f.holder->Created());
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.Path()));
}

TEST(FetchCurrentIp, TurnsEachAnswerIntoAValueOrOneRecord) {
    struct Case {
        Answer answer;
        std::optional<std::string> expected;
        const char* record;  // the one record written, or nullptr
    };
    const std::vector<Case> cases = {
        {{200, "  203.0.113.7 \r\n"}, "203.0.113.7", nullptr},
        {{200, ""}, "", nullptr},
        {{204, "", "No Content"}, "", nullptr},
        {{200, " \t\r\n"}, "", nullptr},
        {{200, "\xEF\xBB\xBF"}, "", nullptr},
        {{299, "1.2.3.4"}, "1.2.3.4", nullptr},
        {{200,
          "\xEF\xBB\xBF"
          "\xEF\xBB\xBF"
          "1.2.3.4"},
         "\xEF\xBB\xBF"
         "1.2.3.4",
         nullptr},  // a second mark stays
        {{200, "", "OK", {{"Content-Type", "text/plain; charset=klingon"}}}, "", nullptr},
        {{200, "1.2.3.4", "OK", {{"Content-Type", "text/plain; charset=klingon"}}},
         std::nullopt,
         "Exception fetching current IP"},
        {{304, "", "Not Modified"}, std::nullopt, "Failed to fetch current IP: 304"},
        {{400, "x"}, std::nullopt, "Failed to fetch current IP: 400"},
        {{404, "x"}, std::nullopt, "Failed to fetch current IP: 404"},
        {{500, "x"}, std::nullopt, "Failed to fetch current IP: 500"},
        {{503, "x"}, std::nullopt, "Failed to fetch current IP: 503"},
    };
    for (const auto& c : cases) {
        WorkerFixture f;
        f.client->On("GET", WorkerFixture::CurrentIpUrl, c.answer);
        auto result = f.worker->FetchCurrentIpAsync({}).Get();
        EXPECT_EQ(result, c.expected) << c.answer.status << " " << c.answer.body;
        auto records = f.Records();
        if (c.record == nullptr) {
            EXPECT_TRUE(records.empty()) << c.answer.status;
        } else {
            ASSERT_EQ(records.size(), 1u) << c.record;
            EXPECT_EQ(records[0].message, c.record);
            EXPECT_EQ(records[0].level, LogLevel::Error);
            EXPECT_EQ(records[0].eventId, 0);
            EXPECT_EQ(records[0].category, "Vantorel25.Worker");
            // A status record carries the number and nothing attached; an exception record the
            // failure.
            EXPECT_EQ(records[0].error != nullptr,
                      std::string(c.record).rfind("Exception", 0) == 0);
        }
    }
}

TEST(FetchCurrentIp, CatchesEveryFailureOfItsOwn) {
    WorkerFixture f;
    f.client->On(
        "GET", WorkerFixture::CurrentIpUrl,
        Answer{.error = std::make_exception_ptr(Http::HttpRequestError("connection refused"))});
    auto result = f.worker->FetchCurrentIpAsync({});
    ASSERT_TRUE(result.IsCompleted());
    EXPECT_EQ(result.Get(), std::nullopt);
    auto record = f.Find("Exception fetching current IP");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ErrorMessage(record->error), "connection refused");
}

TEST(FetchCurrentIp, AnAlreadyStoppedTokenSendsNothing) {
    WorkerFixture f;
    std::stop_source stop;
    stop.request_stop();
    auto result = f.worker->FetchCurrentIpAsync(stop.get_token());
    ASSERT_TRUE(result.IsCompleted());
    EXPECT_EQ(result.Get(), std::nullopt);
    EXPECT_TRUE(f.client->Requests().empty());
    ASSERT_NE(f.Find("Exception fetching current IP"), nullptr);
    EXPECT_EQ(ErrorMessage(f.Find("Exception fetching current IP")->error), "A task was canceled.");
}

TEST(FetchCurrentIp, AStopDuringTheRequestEndsItAtOnce) {
    WorkerFixture f;
    f.client->On("GET", WorkerFixture::CurrentIpUrl, Answer{.body = "1.2.3.4", .delay = 60s});
    std::stop_source stop;
    auto result = f.worker->FetchCurrentIpAsync(stop.get_token());
    stop.request_stop();
    ASSERT_TRUE(result.Wait(5s));
    EXPECT_EQ(result.Get(), std::nullopt);
    ASSERT_NE(f.Find("Exception fetching current IP"), nullptr);
    EXPECT_EQ(ErrorMessage(f.Find("Exception fetching current IP")->error),
              "The operation was canceled.");
}

TEST(FetchCurrentIp, OnlyAFailureWhileWritingItsExceptionRecordEscapes) {
    WorkerFixture f;
    f.client->On("GET", WorkerFixture::CurrentIpUrl, Answer{503, "", "Service Unavailable"});
    f.log->FailNextWrite();  // the status record fails: that failure gets the exception record
    EXPECT_EQ(f.worker->FetchCurrentIpAsync({}).Get(), std::nullopt);
    EXPECT_NE(f.Find("Exception fetching current IP"), nullptr);

    WorkerFixture g;
    g.client->On("GET", WorkerFixture::CurrentIpUrl,
                 Answer{.error = std::make_exception_ptr(std::runtime_error("broken"))});
    g.log->FailNextWrite();
    auto result = g.worker->FetchCurrentIpAsync({});
    ASSERT_TRUE(result.IsCompleted());
    EXPECT_TRUE(result.IsFaulted());
    EXPECT_EQ(ErrorMessage(result.Error()), "the log destination failed");
}

TEST(FetchCurrentIp, NamesTheSettingWhenTheBaseAddressIsUnusable) {
    for (std::string base : {"", "dns.test", "http://dns.test", "https://"}) {
        WorkerFixture f(100ms, base);
        EXPECT_EQ(f.worker->FetchCurrentIpAsync({}).Get(), std::nullopt);
        auto record = f.Find("Exception fetching current IP");
        ASSERT_NE(record, nullptr) << base;
        EXPECT_NE(ErrorMessage(record->error).find("'DnsApi:BaseAddress'"), std::string::npos)
            << base;
        EXPECT_TRUE(f.client->Requests().empty());
    }
}

// A query, a fragment or user information would swallow or hide the paths appended to the base;
// trailing slashes are dropped, and a path stays a prefix.
TEST(FetchCurrentIp, TakesTheBaseAddressAsAPrefixOrRefusesItByName) {
    struct Case {
        std::string base;
        std::string currentIpUrl;  // empty: refused, nothing sent
        std::string refusal;       // part of the refusal's message
    };
    const Case cases[] = {
        {"https://dns.test#dns", "", "it has a fragment"},
        {"https://dns.test/#", "", "it has a fragment"},
        {"https://dns.test?v=1", "", "it has a query"},
        {"https://dns.test/?", "", "it has a query"},
        {"https://dns.test/dyn?v=1#x", "", "it has a fragment"},
        {"https://user:secret@dns.test", "", "it holds user information"},
        {"https://user@dns.test/dyn", "", "it holds user information"},
        {"https://dns.test/", "https://dns.test/api/Dns/current-ip"},
        {"https://dns.test//", "https://dns.test/api/Dns/current-ip"},
        {"https://dns.test/dyn", "https://dns.test/dyn/api/Dns/current-ip"},
        {"https://dns.test/dyn/", "https://dns.test/dyn/api/Dns/current-ip"},
        {"https://dns.test/a@b", "https://dns.test/a@b/api/Dns/current-ip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        WorkerFixture f(100ms, c.base);
        if (c.currentIpUrl.empty()) {
            EXPECT_EQ(f.worker->FetchCurrentIpAsync({}).Get(), std::nullopt);
            EXPECT_EQ(f.worker->FetchRecordIpAsync("myhost", {}).Get(), std::nullopt);
            EXPECT_TRUE(f.client->Requests().empty());
            for (const char* message :
                 {"Exception fetching current IP", "Exception fetching DNS record"}) {
                auto record = f.Find(message);
                ASSERT_NE(record, nullptr) << message;
                std::string error = ErrorMessage(record->error);
                EXPECT_EQ(
                    error.rfind(
                        "The setting 'DnsApi:BaseAddress' must be the DNS API's absolute https "
                        "address, such as https://dns.example.net. ",
                        0),
                    0u)
                    << error;
                EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
                EXPECT_EQ(error.find("secret"), std::string::npos) << error;
            }
            continue;
        }
        std::string dnsApiUrl =
            c.currentIpUrl.substr(0, c.currentIpUrl.size() - std::string("/current-ip").size());
        EXPECT_EQ(f.worker->CurrentIpUrl(), c.currentIpUrl);
        EXPECT_EQ(f.worker->DnsApiUrl(), dnsApiUrl);
        f.client->On("GET", c.currentIpUrl, Answer{200, "1.2.3.4"});
        f.client->On("GET", dnsApiUrl + "/myhost", Answer{200, "1.2.3.4"});
        EXPECT_EQ(f.worker->FetchCurrentIpAsync({}).Get(), "1.2.3.4");
        EXPECT_EQ(f.worker->FetchRecordIpAsync("myhost", {}).Get(), "1.2.3.4");
        EXPECT_TRUE(f.Records().empty());
    }
}

TEST(SharedHttpClient, IsMadeOnceAndAFailedCreationIsRemembered) {
    int attempts = 0;
    Vantorel25::SharedHttpClient holder([&]() -> std::shared_ptr<Http::Client> {
        ++attempts;
        throw std::runtime_error("out of resources");
    });
    try {
        holder.Get();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "out of resources");
    }
    try {
        holder.Get();
        FAIL();
    } catch (const Vantorel25::HttpClientUnavailableError& e) {
        EXPECT_EQ(
            Logging::DescribeError(std::current_exception()),
            "Vantorel25::HttpClientUnavailableError: The shared HTTP client could not be created "
            "earlier in this process.\n ---> std::runtime_error: out of resources");
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(holder.Created());
}

TEST(FetchRecordIp, TestsForAMissingRecordFirst) {
    struct Case {
        Answer answer;
        std::optional<std::string> expected;
        const char* record;
        LogLevel level;
    };
    const std::vector<Case> cases = {
        {{404, "203.0.113.7", "Not Found"},
         std::nullopt,
         "No DNS record found for myhost",
         LogLevel::Information},
        {{200, "  203.0.113.7 \r\n"}, "203.0.113.7", nullptr, LogLevel::None},
        {{204, "", "No Content"}, "", nullptr, LogLevel::None},
        {{200, "   "}, "", nullptr, LogLevel::None},
        {{299, "x"}, "x", nullptr, LogLevel::None},
        {{304, ""}, std::nullopt, "Failed to fetch DNS record: 304", LogLevel::Error},
        {{400, ""}, std::nullopt, "Failed to fetch DNS record: 400", LogLevel::Error},
        {{403, ""}, std::nullopt, "Failed to fetch DNS record: 403", LogLevel::Error},
        {{500, ""}, std::nullopt, "Failed to fetch DNS record: 500", LogLevel::Error},
        {{503, ""}, std::nullopt, "Failed to fetch DNS record: 503", LogLevel::Error},
        {{200, "x", "OK", {{"Content-Type", "text/plain; charset=\"klingon\""}}},
         std::nullopt,
         "Exception fetching DNS record",
         LogLevel::Error},
    };
    for (const auto& c : cases) {
        WorkerFixture f;
        f.client->On("GET", WorkerFixture::DnsApiUrl + "/myhost", c.answer);
        EXPECT_EQ(f.worker->FetchRecordIpAsync("myhost", {}).Get(), c.expected) << c.answer.status;
        auto records = f.Records();
        if (c.record == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.record);
            EXPECT_EQ(records[0].level, c.level);
        }
    }
}

TEST(FetchRecordIp, SendsTheLabelAsOnePathSegmentAndLogsItUnencoded) {
    const std::pair<const char*, const char*> cases[] = {
        {"myhost", "myhost"}, {"a b", "a%20b"}, {"a/b", "a%2Fb"},       {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},     {"5%", "5%25"},   {"\xC3\xA9", "%C3%A9"}, {"a-b.c_d~e", "a-b.c_d~e"},
    };
    for (const auto& [label, segment] : cases) {
        WorkerFixture f;
        EXPECT_EQ(f.worker->FetchRecordIpAsync(label, {}).Get(), std::nullopt);
        ASSERT_EQ(f.client->Requests().size(), 1u);
        EXPECT_EQ(f.client->Requests()[0].url, WorkerFixture::DnsApiUrl + "/" + segment);
        EXPECT_NE(f.Find(std::string("No DNS record found for ") + label), nullptr) << label;
    }
    WorkerFixture dots;
    EXPECT_EQ(dots.worker->FetchRecordIpAsync("..", {}).Get(), std::nullopt);
    EXPECT_TRUE(dots.client->Requests().empty());
    EXPECT_NE(dots.Find("Exception fetching DNS record"), nullptr);
}

TEST(UpdateBody, DecodesToExactlyTheLabel) {
    EXPECT_EQ(Vantorel25::Worker::UpdateBody("myhost"), "{ \"name\": \"myhost\" }");
    const std::string labels[] = {
        "myhost",
        "a\"b",
        "a\\b",
        "\b\f\n\r\t",
        std::string("\0\x01\x1F", 3),
        "\x0B",
        "a/b\x7F",
        "h\xC3\xA9st \xE2\x80\xA8 \xF0\x9F\x98\x80",
        "\"\\\"",
    };
    for (const auto& label : labels) {
        const std::string body = Vantorel25::Worker::UpdateBody(label);
        EXPECT_EQ(nlohmann::json::parse(body).at("name").get<std::string>(), label) << body;
    }
}

TEST(PostData, YieldsTheBodyUntrimmedOrFailsWithTheStatus) {
    struct Case {
        Answer answer;
        std::optional<std::string> text;  // no value: it fails with this message
        const char* failure;
    };
    const std::vector<Case> cases = {
        {{200, ""}, "", nullptr},
        {{204, "", "No Content"}, "", nullptr},
        {{200, " ok\r\n"}, " ok\r\n", nullptr},
        {{299, "fine"}, "fine", nullptr},
        {{404, "gone", "Not Found"},
         std::nullopt,
         "Response status code does not indicate success: 404 (Not Found)."},
        {{500, "", ""}, std::nullopt, "Response status code does not indicate success: 500."},
        {{500, "", "   "}, std::nullopt, "Response status code does not indicate success: 500."},
        {{503, "", "Service Unavailable"},
         std::nullopt,
         "Response status code does not indicate success: 503 (Service Unavailable)."},
        {{300, "", "Multiple Choices"},
         std::nullopt,
         "Response status code does not indicate success: 300 (Multiple Choices)."},
        {{500, "", "\xC3\xA9rreur"},
         std::nullopt,
         "Response status code does not indicate success: 500 (\xC3\xA9rreur)."},
    };
    for (const auto& c : cases) {
        WorkerFixture f;
        f.client->On("POST", WorkerFixture::DnsApiUrl, c.answer);
        auto posted =
            f.worker->PostDataAsync(WorkerFixture::DnsApiUrl, "{ \"name\": \"myhost\" }", {});
        ASSERT_TRUE(posted.Wait(5s));
        if (c.text) {
            EXPECT_EQ(posted.Get(), *c.text);
        } else {
            ASSERT_TRUE(posted.IsFaulted());
            EXPECT_EQ(ErrorMessage(posted.Error()), c.failure);
            try {
                posted.Get();
            } catch (const Http::HttpStatusError& e) {
                EXPECT_EQ(e.Status(), c.answer.status);
            }
        }
        ASSERT_EQ(f.client->Requests().size(), 1u);
        const auto request = f.client->Requests()[0];
        EXPECT_EQ(request.body, "{ \"name\": \"myhost\" }");
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers[0].name, "Content-Type");
        EXPECT_EQ(request.headers[0].value, "application/json; charset=utf-8");
    }
}

TEST(PostData, TellsTheTwoCancellationsApart) {
    WorkerFixture before;
    std::stop_source stopped;
    stopped.request_stop();
    auto early = before.worker->PostDataAsync(WorkerFixture::DnsApiUrl, "{}", stopped.get_token());
    ASSERT_TRUE(early.IsCompleted());
    EXPECT_EQ(ErrorMessage(early.Error()), "A task was canceled.");
    EXPECT_TRUE(early.IsCanceled());
    EXPECT_TRUE(before.client->Requests().empty());

    WorkerFixture during;
    during.client->On("POST", WorkerFixture::DnsApiUrl, Answer{.delay = 60s});
    std::stop_source stop;
    auto late = during.worker->PostDataAsync(WorkerFixture::DnsApiUrl, "{}", stop.get_token());
    EXPECT_FALSE(late.IsCompleted());
    stop.request_stop();
    ASSERT_TRUE(late.Wait(5s));
    EXPECT_EQ(ErrorMessage(late.Error()), "The operation was canceled.");
}

TEST(PostData, RefusesAnAddressThatIsNotAbsoluteBeforeSending) {
    WorkerFixture f;
    auto posted = f.worker->PostDataAsync("/api/Dns", "{}", {});
    ASSERT_TRUE(posted.IsCompleted());
    EXPECT_TRUE(posted.IsFaulted());
    EXPECT_TRUE(f.client->Requests().empty());
}

TEST(UpdateLog, WritesOneTimeStampedEntryPerCall) {
    WorkerFixture f;
    f.worker->LogToFileAsync("Updated myhost: <none> \u2192 203.0.113.7").Get();
    f.clock = [] { return Platform::LocalDateTime{2024, 8, 14, 17, 5, 9, 999}; };
    f.worker->LogToFileAsync("").Get();
    f.worker->LogToFileAsync("two\r\nlines").Get();
    EXPECT_EQ(f.UpdateLog(),
              "01/03/2025 09:05:00: Updated myhost: <none> \xE2\x86\x92 203.0.113.7\r\n"
              "08/14/2024 17:05:09: \r\n"
              "08/14/2024 17:05:09: two\r\nlines\r\n");
}

TEST(UpdateLog, OnlyAppendsToAnExistingFile) {
    WorkerFixture f;
    f.dir.Write("UpdateLog.txt", "\xEF\xBB\xBFold entry without line end");
    f.worker->LogToFileAsync("new").Get();
    EXPECT_EQ(f.UpdateLog(), "\xEF\xBB\xBFold entry without line end01/03/2025 09:05:00: new\r\n");
}

TEST(UpdateLog, MakesAMissingBaseDirectory) {
    TestSupport::TempDir root;
    Vantorel25::WorkerSettings settings;
    settings.baseDirectory = root.File("not/yet");
    auto worker = std::make_shared<Vantorel25::Worker>(Logging::Logger(), settings);
    worker->LogToFileAsync("x").Get();
    EXPECT_TRUE(root.Exists("not/yet/UpdateLog.txt"));
}

TEST(UpdateLog, ReportsFailuresWithTheirMessages) {
    WorkerFixture inPlace;
    std::filesystem::create_directory(inPlace.dir.Path() / "UpdateLog.txt");
    auto path = inPlace.dir.File("UpdateLog.txt");
    auto denied = inPlace.worker->LogToFileAsync("x");
    ASSERT_TRUE(denied.Wait(5s));
    EXPECT_EQ(ErrorMessage(denied.Error()), "Access to the path '" + path + "' is denied.");

    WorkerFixture held;
    auto heldPath = held.dir.File("UpdateLog.txt");
    auto other = Platform::SharedFile::OpenForWriting(heldPath, Platform::WriteMode::CreateOrOpen);
    auto shared = held.worker->LogToFileAsync("x");
    ASSERT_TRUE(shared.Wait(5s));
    EXPECT_EQ(ErrorMessage(shared.Error()), "The process cannot access the file '" + heldPath +
                                                "' because it is being used by another process.");
    other.Close();
    EXPECT_EQ(held.UpdateLog(), "");

    WorkerFixture encoding;
    auto bad = encoding.worker->LogToFileAsync("lone surrogate \xED\xA0\x80");
    ASSERT_TRUE(bad.Wait(5s));
    EXPECT_TRUE(bad.IsFaulted());
    EXPECT_EQ(encoding.UpdateLog(), "");  // the file that the open made stays, empty
}

TEST(UpdateLog, AFullDiskFailsWithTheSystemsText) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "needs /dev/full, a device on which every write fails for lack of space";
    }
    WorkerFixture f;
    std::filesystem::create_symlink("/dev/full", f.dir.Path() / "UpdateLog.txt");
    auto appended = f.worker->LogToFileAsync("x");
    ASSERT_TRUE(appended.Wait(5s));
    EXPECT_EQ(ErrorMessage(appended.Error()),
              "No space left on device : '" + f.dir.File("UpdateLog.txt") + "'");
}
