#include <gtest/gtest.h>

#include <cstdio>

#include "platform/ProcessExit.h"

// Our own test main: after the tests, the process ends without running static destructors or
// exit-time handlers while the process-wide worker threads are still parked (see ProcessExit.h).
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    Platform::EndProcess(result);
}
