/*
 * Checks that the secrets path is base, application name and secrets.json joined, and that an
 * empty base or unusable name gives no path.
 */
#include <gtest/gtest.h>

#include "platform/Path.h"
#include "settings/UserSecrets.h"

TEST(UserSecretsPath, IsAFileInTheApplicationsFolder) {
    EXPECT_EQ(Settings::UserSecretsPath("base", "Vantorel25"),
              Platform::JoinPath(Platform::JoinPath("base", "Vantorel25"), "secrets.json"));
    EXPECT_EQ(Settings::UserSecretsPath("", "Vantorel25"), std::nullopt);
    // Separators and dot names could lead outside the application's folder.
    for (const char* unusable :
         {"", ".", "..", "a/b", "a\\b", "c:", "a*", "a?", "a\"b", "a<b", "a>b", "a|b", "a\nb"}) {
        EXPECT_EQ(Settings::UserSecretsPath("base", unusable), std::nullopt) << unusable;
    }
}
