// Text written to a standard stream that goes to a file: the UTF-8 bytes, unchanged.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/Terminal.h"
#include "support/TempDir.h"

namespace {

TEST(WriteConsoleText, RedirectedToAFileWritesTheUtf8BytesAsTheyAre) {
    TestSupport::TempDir folder;
    std::string path = folder.File("out.txt");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("before ", file);  // what the stream holds already comes first
    Platform::WriteConsoleText(file, "myhost \u2192 203.0.113.7 caf\u00e9 \U0001F600\r\n");
    Platform::WriteConsoleText(file, "");
    std::fclose(file);
    EXPECT_EQ(folder.Read("out.txt"),
              "before myhost \xE2\x86\x92 203.0.113.7 caf\xC3\xA9 \xF0\x9F\x98\x80\r\n");
}

}  // namespace
