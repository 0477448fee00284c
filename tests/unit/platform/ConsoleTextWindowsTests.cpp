// Windows only: text written to a console shows as the characters it holds, whatever the
// console's code page, read back from the console's own screen buffer. Under Wine a console works
// only on a terminal, so ctest also runs this test under a pseudo-terminal with
// VT_REQUIRE_CONSOLE set (see CMakeLists.txt); elsewhere, without a console, it is skipped.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Terminal.h"

namespace {

// A screen buffer of the test's own console, reached through a stream as the program's standard
// output would be; the screen that the test runs on shows nothing of it.
class OwnConsole : public ::testing::Test {
protected:
    void SetUp() override {
        HANDLE screen =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        if (screen == INVALID_HANDLE_VALUE || !GetConsoleMode(screen, &mode)) {
            if (screen != INVALID_HANDLE_VALUE) {
                CloseHandle(screen);
            }
            if (std::getenv("VT_REQUIRE_CONSOLE") != nullptr) {
                FAIL() << "the test has no console";
            }
            GTEST_SKIP() << "the test has no console (run it on a terminal)";
        }
        CloseHandle(screen);
        output_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
        ASSERT_NE(output_, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE duplicate = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), output_, GetCurrentProcess(), &duplicate,
                                    0, FALSE, DUPLICATE_SAME_ACCESS));
        int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(duplicate), _O_WRONLY);
        ASSERT_GE(descriptor, 0);
        stream_ = _fdopen(descriptor, "wb");
        ASSERT_NE(stream_, nullptr);
        savedCodePage_ = GetConsoleOutputCP();
    }

    void TearDown() override {
        if (savedCodePage_ != 0) {
            SetConsoleOutputCP(savedCodePage_);
        }
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        if (output_ != INVALID_HANDLE_VALUE && output_ != nullptr) {
            CloseHandle(output_);
        }
    }

    // The characters of one row of the screen buffer, without the blanks that fill it.
    std::wstring Row(SHORT row) const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(output_, &info);
        std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(output_, text.data(), static_cast<DWORD>(text.size()),
                                    COORD{0, row}, &read);
        text.resize(read);
        text.erase(text.find_last_not_of(L' ') + 1);
        return text;
    }

    SHORT CursorRow() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(output_, &info);
        return info.dwCursorPosition.Y;
    }

    HANDLE output_ = INVALID_HANDLE_VALUE;
    std::FILE* stream_ = nullptr;
    UINT savedCodePage_ = 0;
};

TEST_F(OwnConsole, NonAsciiTextShowsAsItsCharactersWhateverTheCodePage) {
    for (UINT codePage : {437u, 1252u, 65001u}) {
        SetConsoleOutputCP(codePage);  // may be refused; the text must show right either way
        std::fputs("\r\n", stream_);
        Platform::WriteConsoleText(stream_, "myhost \u2192 203.0.113.7 caf\u00e9\r\n");
        SHORT row = static_cast<SHORT>(CursorRow() - 1);
        EXPECT_EQ(Row(row), L"myhost \u2192 203.0.113.7 caf\u00e9") << "code page " << codePage;
    }
}

}  // namespace
