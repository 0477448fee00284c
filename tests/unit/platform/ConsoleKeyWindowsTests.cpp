// Windows only: without a console as standard input there is no key to read.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/ConsoleKey.h"

namespace {

TEST(ReadKeyWithEcho, NoKeyWhenStandardInputIsAPipe) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writeEnd, "x", 1, &written, nullptr));
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, readEnd);
    std::optional<std::string> key = Platform::ReadKeyWithEcho();
    SetStdHandle(STD_INPUT_HANDLE, saved);
    EXPECT_EQ(key, std::nullopt);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

}  // namespace
