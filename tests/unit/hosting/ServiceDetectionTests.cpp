/*
 * Checks that a parent process name counts as the service manager only on a full match that
 * ignores case, and that an absent name counts as no match.
 */
#include <gtest/gtest.h>

#include "hosting/ServiceDetection.h"
#include "platform/ServiceManager.h"

TEST(ServiceDetection, ComparesTheParentNameWithoutRegardToCase) {
    std::string manager(Platform::ServiceManagerProcessName());
    std::string upper = manager;
    for (auto& c : upper) {
        // The cast to unsigned char comes first because std::toupper is undefined for negative
        // values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(Hosting::IsServiceManagerName(manager));
    EXPECT_TRUE(Hosting::IsServiceManagerName(upper));
    EXPECT_FALSE(Hosting::IsServiceManagerName(manager + "x"));
    EXPECT_FALSE(Hosting::IsServiceManagerName(std::string("bash")));
    EXPECT_FALSE(Hosting::IsServiceManagerName(std::nullopt));  // a parent that has exited
}
