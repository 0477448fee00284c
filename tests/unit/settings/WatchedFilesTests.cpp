/*
 * Changes settings files in a temporary directory and checks that a watching Configuration follows
 * them. The fixture registers two JSON sources and a listener; the listener records under a mutex
 * how many reloads there were and what failed in the last one, and wakes waiting tests. Tests
 * either poll a value until it holds, or note the reload count, make a change and wait for a later
 * reload. The count must be read before the change, or the reload could be missed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "settings/Configuration.h"
#include "settings/JsonFileSource.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Two settings files of one directory, watched; the listener counts the reloads and keeps the
// failures of the last one.
class WatchedFiles : public ::testing::Test {
protected:
    // Writes a.json but not b.json, so the second source starts empty. It is added last and
    // therefore wins once b.json appears with the same key.
    void SetUp() override {
        dir.Write("a.json", R"({"k": "1"})");
        first = std::make_shared<Settings::JsonFileSource>(dir.File("a.json"));
        second = std::make_shared<Settings::JsonFileSource>(dir.File("b.json"));
        configuration.Add(first);
        configuration.Add(second);
        configuration.WatchFiles({first, second},
                                 [this](const Settings::Configuration&,
                                        const std::vector<std::exception_ptr>& failures) {
                                     std::lock_guard lock(mutex);
                                     ++reloads;
                                     // Clears first, so that a reload without failures leaves an
                                     // empty list and not the previous one.
                                     lastFailures.clear();
                                     for (const auto& failure : failures) {
                                         // An exception_ptr cannot be inspected directly;
                                         // rethrowing it is the way to reach its message.
                                         try {
                                             std::rethrow_exception(failure);
                                         } catch (const std::exception& e) {
                                             lastFailures.push_back(e.what());
                                         }
                                     }
                                     reloaded.notify_all();
                                 });
    }

    // Waits for a reload after the `seen` ones; gives its failures.
    std::optional<std::vector<std::string>> WaitForReloadAfter(int seen) {
        // The predicate compares counts, so a reload that finished before the wait began is still
        // noticed, and a spurious wakeup is not taken for one. After ten seconds without a reload
        // the result is nullopt.
        std::unique_lock lock(mutex);
        if (!reloaded.wait_for(lock, 10s, [&] { return reloads > seen; })) {
            return std::nullopt;
        }
        return lastFailures;
    }
    int Reloads() {
        std::lock_guard lock(mutex);
        return reloads;
    }
    // Polls the value itself, so it does not matter how many reloads a change causes. Passing
    // nullopt waits for the key to disappear.
    bool EventuallyHolds(std::optional<std::string> expected) {
        return TestSupport::Eventually([&] { return configuration.Get("k") == expected; });
    }

    // Declared first and so destroyed last: the directory outlives the sources and the watch that
    // use it.
    TestSupport::TempDir dir;
    std::shared_ptr<Settings::JsonFileSource> first;
    std::shared_ptr<Settings::JsonFileSource> second;
    std::mutex mutex;
    std::condition_variable reloaded;
    int reloads = 0;
    std::vector<std::string> lastFailures;
    Settings::Configuration configuration;  // last: its watch ends before the rest goes
};

}  // namespace

TEST_F(WatchedFiles, FollowTheFilesThroughWritesRenamesAndDeletion) {
    struct Step {
        const char* what;
        std::function<void(const TestSupport::TempDir&)> change;
        std::optional<std::string> expected;
    };
    // The steps build on one another and must stay in this order. For example, removing b.json
    // brings back "4", which the earlier step wrote to a.json.
    const Step steps[] = {
        {"written in place", [](const auto& d) { d.Write("a.json", R"({"k": "2"})"); }, "2"},
        {"replaced by a rename, as editors save",
         [](const auto& d) {
             d.Write("a.json.tmp", R"({"k": "3"})");
             std::filesystem::rename(d.File("a.json.tmp"), d.File("a.json"));
         },
         "3"},
        {"deleted", [](const auto& d) { std::filesystem::remove(d.File("a.json")); }, std::nullopt},
        {"created again", [](const auto& d) { d.Write("a.json", R"({"k": "4"})"); }, "4"},
        {"the second file appears and wins",
         [](const auto& d) { d.Write("b.json", R"({"k": "5"})"); }, "5"},
        {"the second file goes", [](const auto& d) { std::filesystem::remove(d.File("b.json")); },
         "4"},
    };
    for (const auto& step : steps) {
        step.change(dir);
        EXPECT_TRUE(EventuallyHolds(step.expected)) << step.what;
    }
}

// A file that no longer parses is reported to the listener while its last good value, "1", stays
// in force. Once it is valid again, a later reload reports no failures.
TEST_F(WatchedFiles, AFileThatBecomesInvalidKeepsItsValuesAndReportsTheFailure) {
    int seen = Reloads();
    dir.Write("a.json", "{ not json");
    auto failures = WaitForReloadAfter(seen);
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ(failures->front(),
              "Failed to load configuration from file '" + dir.File("a.json") + "'.");
    EXPECT_EQ(configuration.Get("k"), "1");

    dir.Write("a.json", R"({"k": "2"})");
    EXPECT_TRUE(EventuallyHolds("2"));
    seen = Reloads();
    // Creating the other file forces one more reload, whose failure list must be empty now that
    // a.json parses again.
    dir.Write("b.json", R"({"other": "x"})");
    failures = WaitForReloadAfter(seen);
    ASSERT_TRUE(failures);
    EXPECT_TRUE(failures->empty());
}

// A missing file is acceptable to the source, but here its directory is missing too, so there is
// nothing to watch and WatchFiles throws.
TEST(WatchFiles, FailsWhenTheDirectoryCannotBeWatched) {
    TestSupport::TempDir dir;
    auto file = std::make_shared<Settings::JsonFileSource>(dir.File("missing-folder") + "/a.json");
    Settings::Configuration configuration;
    configuration.Add(file);
    EXPECT_THROW(configuration.WatchFiles({file}, [](const auto&, const auto&) {}),
                 std::system_error);
}
