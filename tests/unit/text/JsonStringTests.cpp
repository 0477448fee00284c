#include <gtest/gtest.h>

#include <string>

#include "text/JsonString.h"

using namespace std::string_literals;

namespace {

struct Case {
    std::string text;
    std::string expected;
};

const Case Cases[] = {
    {"myhost", "myhost"},
    {"a\"b", "a\\\"b"},
    {"a\\b", "a\\\\b"},
    {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {"\0\x01\x1F"s, "\\u0000\\u0001\\u001f"},
    {"\x0B", "\\u000b"},
    {"a/b\x7F", "a/b\x7F"},
    {"h\xC3\xA9st \xE2\x80\xA8 \xF0\x9F\x98\x80", "h\xC3\xA9st \xE2\x80\xA8 \xF0\x9F\x98\x80"},
    {"\"\\\"", "\\\"\\\\\\\""},
};

TEST(JsonEscapeString, EscapesQuotesBackslashesAndControls) {
    for (const Case& c : Cases) {
        EXPECT_EQ(Text::JsonEscapeString(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

}  // namespace
