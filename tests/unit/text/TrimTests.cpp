#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/Trim.h"
#include "text/Utf8.h"

namespace {

std::string Utf8(char32_t codePoint) {
    std::string out;
    Text::AppendUtf8(out, codePoint);
    return out;
}

const std::vector<char32_t> WhiteSpace = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',
                                          U' ',      U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                                          U'\u2001', U'\u2002', U'\u2003', U'\u2004', U'\u2005',
                                          U'\u2006', U'\u2007', U'\u2008', U'\u2009', U'\u200A',
                                          U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'};

TEST(Trim, RemovesEachWhiteSpaceCharacterAtEitherEnd) {
    for (const char32_t c : WhiteSpace) {
        const std::string blank = Utf8(c);
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
        EXPECT_EQ(Text::Trim(blank + "a b"), "a b");
        EXPECT_EQ(Text::Trim("a b" + blank), "a b");
        EXPECT_EQ(Text::Trim(blank + blank + "x" + blank), "x");
        EXPECT_EQ(Text::Trim("x" + blank + "y"), "x" + blank + "y");
    }
}

TEST(Trim, RemovesNothingElse) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string bom = Utf8(U'\uFEFF');
    const std::string mongolianVowelSeparator = Utf8(U'\u180E');
    const std::string zeroWidthSpace = Utf8(U'\u200B');
    const std::string replacement = Utf8(Text::ReplacementCharacter);
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {Utf8(U'\u3000') + Utf8(U'\u00A0') + " " + Utf8(U'\u2029'), ""},
        {"  203.0.113.7 \r\n", "203.0.113.7"},
        {bom + "host" + bom, bom + "host" + bom},
        {" " + bom + " ", bom},
        {mongolianVowelSeparator + "a" + mongolianVowelSeparator,
         mongolianVowelSeparator + "a" + mongolianVowelSeparator},
        {zeroWidthSpace + "a" + zeroWidthSpace, zeroWidthSpace + "a" + zeroWidthSpace},
        {" " + replacement + " ", replacement},
        // Bytes that are no character at all stop the trimming and stay.
        {" \x80 ", "\x80"},
        {" \xE2\x80", "\xE2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::Trim(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(Trim, IsWhiteSpaceMatchesTheList) {
    for (char32_t c = 0; c < 0x3100; ++c) {
        const bool listed = std::find(WhiteSpace.begin(), WhiteSpace.end(), c) != WhiteSpace.end();
        EXPECT_EQ(Text::IsWhiteSpace(c), listed) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_FALSE(Text::IsWhiteSpace(U'\uFEFF'));
}

}  // namespace
