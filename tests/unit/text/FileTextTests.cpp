#include <gtest/gtest.h>

#include <string>

#include "text/FileText.h"

using namespace std::string_literals;

namespace {

TEST(DecodeFileText, TheByteOrderMarkPicksTheEncodingAndIsDropped) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    const std::string host = "h\xC3\xA9st";
    const Case cases[] = {
        {"UTF-8 without mark", "h\xC3\xA9st", host},
        {"UTF-8 with mark", "\xEF\xBB\xBFh\xC3\xA9st", host},
        {"UTF-16LE", "\xFF\xFEh\0\xE9\0s\0t\0"s, host},
        {"UTF-16BE", "\xFE\xFF\0h\0\xE9\0s\0t"s, host},
        {"UTF-32LE", "\xFF\xFE\0\0h\0\0\0\xE9\0\0\0s\0\0\0t\0\0\0"s, host},
        {"UTF-32BE", "\0\0\xFE\xFF\0\0\0h\0\0\0\xE9\0\0\0s\0\0\0t"s, host},
        {"empty", "", ""},
        {"only a UTF-8 mark", "\xEF\xBB\xBF", ""},
        {"only a UTF-16LE mark", "\xFF\xFE", ""},
        {"only a UTF-32BE mark", "\0\0\xFE\xFF"s, ""},
        {"FF FE 00 is UTF-16LE with an odd byte", "\xFF\xFE\0"s, "\xEF\xBF\xBD"},
        {"invalid UTF-8", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"a mark later on stays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::DecodeFileText(c.bytes), c.expected) << c.what;
    }
}

}  // namespace
