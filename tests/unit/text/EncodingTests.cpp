#include <gtest/gtest.h>

#include <string>

#include "text/Encoding.h"

using namespace std::string_literals;
using Text::Encoding;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    Encoding encoding;
    std::string bytes;
    std::string expected;
};

TEST(Decode, Utf8ReplacesEachMaximalSubpart) {
    const Case cases[] = {
        {Encoding::Utf8, "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // The classic example: an incomplete prefix gives one U+FFFD, each stray byte its own.
        {Encoding::Utf8, "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Overlongs, surrogates and values above U+10FFFF are invalid at every byte.
        {Encoding::Utf8, "\xC0\xAF", R + R},
        {Encoding::Utf8, "\xC1\xBF", R + R},
        {Encoding::Utf8, "\xE0\x80\xAF", R + R + R},
        {Encoding::Utf8, "\xF0\x80\x80\xAF", R + R + R + R},
        {Encoding::Utf8, "\xED\xA0\x80", R + R + R},
        {Encoding::Utf8, "\xF4\x90\x80\x80", R + R + R + R},
        {Encoding::Utf8, "\xF5\xFF\xFE", R + R + R},
        {Encoding::Utf8, "\xE2\x86", R},
        {Encoding::Utf8, "\xF0\x9F\x98", R},
        {Encoding::Utf8, "\xE2\x86x", R + "x"},
        {Encoding::Utf8, "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {Encoding::Utf8, "\x00\x7F"s, "\x00\x7F"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::Decode(c.bytes, c.encoding), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(Decode, Utf16AndUtf32BothOrders) {
    const Case cases[] = {
        {Encoding::Utf16Le, "h\0\xE9\0\x92\x21\x3D\xD8\x00\xDE"s,
         "h\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
        {Encoding::Utf16Be, "\0h\0\xE9\x21\x92\xD8\x3D\xDE\x00"s,
         "h\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
        {Encoding::Utf16Le, "\x3D\xD8\x61\0"s, R + "a"},   // high surrogate without its pair
        {Encoding::Utf16Le, "\x00\xDE\x61\0"s, R + "a"},   // lone low surrogate
        {Encoding::Utf16Le, "\x00\xDE\x3D\xD8"s, R + R},   // pair in the wrong order
        {Encoding::Utf16Le, "a\0b"s, "a" + R},             // odd trailing byte
        {Encoding::Utf16Le, "a\0\x3D\xD8"s, "a" + R},      // high surrogate at the end
        {Encoding::Utf16Le, "a\0\x3D\xD8\x00"s, "a" + R},  // ... cut short by one byte
        {Encoding::Utf16Le, "\xFF\xFE\x61\0"s, "\xEF\xBB\xBF\x61"},  // a mark is a character here
        {Encoding::Utf32Le, "h\0\0\0\x00\xF6\x01\0"s, "h\xF0\x9F\x98\x80"},
        {Encoding::Utf32Be, "\0\0\0h\0\x01\xF6\x00"s, "h\xF0\x9F\x98\x80"},
        {Encoding::Utf32Le, "\x00\xD8\0\0"s, R},  // surrogate
        {Encoding::Utf32Le, "\0\0\x11\0"s, R},    // above U+10FFFF
        {Encoding::Utf32Be, "\xFF\xFF\xFF\xFF"s, R},
        {Encoding::Utf32Le, "a\0\0\0b"s, "a" + R},      // trailing incomplete unit ...
        {Encoding::Utf32Le, "a\0\0\0b\0\0"s, "a" + R},  // ... is one U+FFFD
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::Decode(c.bytes, c.encoding), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(Decode, AsciiAndLatin1) {
    const Case cases[] = {
        {Encoding::Ascii, "caf\xE9\x7F\x80\xFF", "caf?\x7F??"},
        {Encoding::Latin1, "caf\xE9\x80\xFF", "caf\xC3\xA9\xC2\x80\xC3\xBF"},
        {Encoding::Ascii, "\xEF\xBB\xBFx", "???x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::Decode(c.bytes, c.encoding), c.expected) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
