/*
 * Checks how a background service starts, runs and stops, using small services whose ExecuteAsync
 * waits on a delay. The handle from StartAsync is complete at once, while ExecuteTask() follows
 * the run itself. The handle from StopAsync completes when the run ends or when the token given to
 * the stop fires, whichever is first.
 */
#include <gtest/gtest.h>

#include "async/Delay.h"
#include "hosting/BackgroundService.h"

using namespace std::chrono_literals;

namespace {

class Waiting : public Hosting::BackgroundService {
public:
    bool sawCancelledToken = false;
    int runs = 0;

protected:
    Async::Task<void> ExecuteAsync(std::stop_token token) override {
        // The coroutine refers to the service by a plain this; this copy keeps the service alive
        // while the coroutine is suspended.
        auto self = shared_from_this();
        ++runs;
        if (token.stop_requested()) {
            sawCancelledToken = true;
            co_return;
        }
        try {
            // Far longer than the 5 seconds a test waits, so only cancellation can end it in time.
            co_await Async::Delay(60s, token);
        } catch (const Async::OperationCanceledError&) {
        }
    }
};

}  // namespace

TEST(BackgroundService, StopBeforeStartDoesNothing) {
    auto service = std::make_shared<Waiting>();
    auto stopped = service->StopAsync({});
    EXPECT_TRUE(stopped.IsCompleted());
    EXPECT_FALSE(service->ExecuteTask().has_value());
    EXPECT_EQ(service->runs, 0);
}

TEST(BackgroundService, StartReturnsACompletedHandleWhileTheServiceRuns) {
    auto service = std::make_shared<Waiting>();
    auto started = service->StartAsync({});
    EXPECT_TRUE(started.IsCompleted());
    ASSERT_TRUE(service->ExecuteTask());
    EXPECT_FALSE(service->ExecuteTask()->IsCompleted());
    auto stopped = service->StopAsync({});
    ASSERT_TRUE(stopped.Wait(5s));
    EXPECT_TRUE(service->ExecuteTask()->IsCompleted());
    // Stop after the end returns at once; release afterwards changes nothing.
    EXPECT_TRUE(service->StopAsync({}).Wait(1s));
    service->Release();
}

TEST(BackgroundService, AnAlreadyCancelledStartTokenEndsTheServiceBeforeItsFirstWait) {
    std::stop_source start;
    start.request_stop();
    auto service = std::make_shared<Waiting>();
    auto started = service->StartAsync(start.get_token());
    EXPECT_TRUE(started.IsCompleted());
    // Read without waiting: the body runs inside StartAsync up to its first suspension.
    EXPECT_TRUE(service->sawCancelledToken);
    EXPECT_TRUE(service->ExecuteTask()->IsCompleted());
}

TEST(BackgroundService, StopWaitsNoLongerThanItsToken) {
    class Stubborn : public Hosting::BackgroundService {
        Async::Task<void> ExecuteAsync(std::stop_token) override {
            auto self = shared_from_this();
            // The empty token can never be cancelled, so the run outlasts the stop.
            co_await Async::Delay(2s, {});
        }
    };
    auto service = std::make_shared<Stubborn>();
    (void)service->StartAsync({});
    std::stop_source stop;
    auto stopped = service->StopAsync(stop.get_token());
    EXPECT_FALSE(stopped.Wait(20ms));
    stop.request_stop();
    EXPECT_TRUE(stopped.Wait(1s));
    EXPECT_FALSE(stopped.IsFaulted());
    EXPECT_FALSE(service->ExecuteTask()->IsCompleted());
}
