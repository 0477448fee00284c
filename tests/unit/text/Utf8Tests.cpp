#include <gtest/gtest.h>

#include <string>

#include "text/Utf8.h"

using namespace std::string_literals;

namespace {

TEST(AppendUtf8, WritesEachLengthAndReplacesWhatHasNoUtf8Form) {
    struct Case {
        char32_t codePoint;
        std::string expected;
    };
    const Case cases[] = {
        {U'\0', "\x00"s},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x2192, "\xE2\x86\x92"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string out;
        Text::AppendUtf8(out, c.codePoint);
        EXPECT_EQ(out, c.expected) << std::hex << static_cast<unsigned>(c.codePoint);
    }
}

TEST(RequireValidUtf8, AcceptsValidText) {
    EXPECT_NO_THROW(Text::RequireValidUtf8(""));
    EXPECT_NO_THROW(
        Text::RequireValidUtf8("Updated a \xE2\x86\x92 b \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
    EXPECT_TRUE(Text::IsValidUtf8("\xF4\x8F\xBF\xBF"));
}

TEST(RequireValidUtf8, RefusesInvalidSequencesNamingWhereTheyAre) {
    struct Case {
        std::string text;
        std::size_t index;
        std::string message;
    };
    const Case cases[] = {
        {"Error\xED\xA0\x80!", 5,
         "Unable to translate Unicode character \\uD800 at index 5 to UTF-8."},
        {"x\xED\xBF\xBF", 1, "Unable to translate Unicode character \\uDFFF at index 1 to UTF-8."},
        {"\xC0\xAF", 0, "Unable to translate bytes [C0] at index 0 to UTF-8."},
        {"ab\xF1\x80\x80", 2, "Unable to translate bytes [F1][80][80] at index 2 to UTF-8."},
        {"abc\x80", 3, "Unable to translate bytes [80] at index 3 to UTF-8."},
        {"\xF4\x90\x80\x80", 0, "Unable to translate bytes [F4] at index 0 to UTF-8."},
        // A lone ED at the end is merely cut short, not a surrogate.
        {"a\xED", 1, "Unable to translate bytes [ED] at index 1 to UTF-8."},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Text::IsValidUtf8(c.text));
        try {
            Text::RequireValidUtf8(c.text);
            ADD_FAILURE() << "no error for " << testing::PrintToString(c.text);
        } catch (const Text::EncodingError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.Index(), c.index);
        }
    }
}

}  // namespace
