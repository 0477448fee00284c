// Windows only: without APPDATA the roaming application-data folder comes from the shell, which
// the program loads only then (it has no static dependency on it).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/UserSettingsDirectory.h"

namespace {

TEST(UserSettingsDirectory, AppDataFirstThenTheShellsFolder) {
    wchar_t saved[32768];
    DWORD length = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\settings here"));
    EXPECT_EQ(Platform::UserSettingsDirectory(), "C:\\settings here");

    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", nullptr));
    auto folder = Platform::UserSettingsDirectory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_NE(GetFileAttributesA(folder->c_str()), INVALID_FILE_ATTRIBUTES) << *folder;
    EXPECT_EQ(folder->rfind("C:\\", 0), 0u) << *folder;

    SetEnvironmentVariableW(L"APPDATA", length > 0 ? saved : nullptr);
}

}  // namespace
