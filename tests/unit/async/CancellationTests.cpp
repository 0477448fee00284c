/*
 * Checks that a stop passes from a parent token to the source linked to it, and not back.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "async/Cancellation.h"

TEST(LinkedStopSource, FiresWithItsParentAndNotTheOtherWay) {
    std::stop_source parent;
    Async::LinkedStopSource child(parent.get_token());
    EXPECT_FALSE(child.StopRequested());
    parent.request_stop();
    EXPECT_TRUE(child.StopRequested());

    std::stop_source parent2;
    Async::LinkedStopSource child2(parent2.get_token());
    child2.RequestStop();
    EXPECT_FALSE(parent2.stop_requested());

    // No later request will come from this parent, so linking itself must pick up the stop.
    std::stop_source fired;
    fired.request_stop();
    Async::LinkedStopSource late(fired.get_token());
    EXPECT_TRUE(late.StopRequested());
}
