#include <gtest/gtest.h>

#include <string>

#include "text/PercentEncoding.h"

using namespace std::string_literals;

namespace {

TEST(PercentEncodePathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
    struct Case {
        std::string label;
        std::string expected;
    };
    const Case cases[] = {
        {"myhost", "myhost"},
        {"ABCxyz019-._~", "ABCxyz019-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},
        {"5%", "5%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"a+b:c@d", "a%2Bb%3Ac%40d"},
        {"\0\x7F"s, "%00%7F"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::PercentEncodePathSegment(c.label), c.expected) << c.label;
    }
}

}  // namespace
