/*
 * Checks how the bytes of a response body become UTF-8 text, guided by the Content-Type header and
 * byte order marks. A charset in the header decides the encoding; without one a mark at the start
 * decides, and failing that the body is read as UTF-8. Tables of cases pair bytes and header with
 * the expected text, or with the expected error and its nested cause. The last test covers the
 * step before this, finding the raw charset parameter in the header.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "text/BodyText.h"

using namespace std::string_literals;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string Invalid =
    "The character set provided in ContentType is invalid. Cannot read content as string using an "
    "invalid character set.";

// Follows each byte with a zero high byte, which is right for U+0000 to U+00FF. So "\xE9" becomes
// E9 00, the UTF-16LE form of U+00E9, and not UTF-8.
std::string Utf16Le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(BodyToText, DecodesByCharsetOrByteOrderMark) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> contentType;
        std::string expected;
    };
    // The s suffix keeps zero bytes that a plain literal would cut off. FF FE 00 00 has to be
    // tested as UTF-32LE before FF FE as UTF-16LE, since the shorter mark begins the longer one. A
    // mark is dropped just when it fits the chosen charset: EF BB BF 78 under utf-16 is read as
    // the units BBEF and 78BF. In the invalid UTF-8 row a truncated sequence such as F1 80 80
    // gives one U+FFFD, and each stray continuation byte gives its own.
    const Case cases[] = {
        {"empty body", "", "text/plain; charset=utf-8", ""},
        {"no header", "203.0.113.7", std::nullopt, "203.0.113.7"},
        {"header without charset", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        {"UTF-8 mark, no charset", "\xEF\xBB\xBF\x63\x61\x66\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        {"UTF-16LE mark with charset utf-16", "\xFF\xFE" + Utf16Le("caf\xE9"),
         "text/plain; charset=utf-16", "caf\xC3\xA9"},
        {"UTF-16LE mark, no charset", "\xFF\xFE" + Utf16Le("ip"), std::nullopt, "ip"},
        {"UTF-16BE mark, no charset", "\xFE\xFF\0i\0p"s, std::nullopt, "ip"},
        {"UTF-32LE mark, no charset", "\xFF\xFE\0\0i\0\0\0"s, std::nullopt, "i"},
        {"FF FE 00 in three bytes is UTF-16LE", "\xFF\xFE\0"s, std::nullopt, R},
        {"UTF-32BE mark is not detected", "\0\0\xFE\xFF"s, std::nullopt,
         "\0\0\xEF\xBF\xBD\xEF\xBF\xBD"s},
        {"quoted charset", Utf16Le("ip"), "text/plain; charset=\"utf-16\"", "ip"},
        {"case and blanks", "\xE9", "Text/Plain ;CharSet = ISO-8859-1 ; q=1", "\xC3\xA9"},
        {"quoted semicolon in another parameter", "\xE9",
         "text/plain; x=\"a;charset=utf-8\"; charset=latin1", "\xC3\xA9"},
        {"utf-16be names", "\0i"s, "text/plain; charset=unicodeFFFE", "i"},
        {"utf-32 is little-endian", "\xFF\xFE\0\0i\0\0\0"s, "text/plain; charset=utf-32", "i"},
        {"utf-32be with its mark", "\0\0\xFE\xFF\0\0\0i"s, "a/b; charset=utf-32be", "i"},
        {"us-ascii replaces E9 by ?", "caf\xE9", "text/plain; charset=us-ascii", "caf?"},
        {"latin1", "caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
        {"invalid UTF-8, no charset", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         std::nullopt, "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"mark not at the start", "x\xEF\xBB\xBFy", std::nullopt, "x\xEF\xBB\xBFy"},
        {"mark of another charset", "\xEF\xBB\xBFx", "text/plain; charset=utf-16",
         "\xEB\xAF\xAF\xE7\xA2\xBF"},
        {"UTF-8 mark under latin1", "\xEF\xBB\xBFx", "text/plain; charset=latin1",
         "\xC3\xAF\xC2\xBB\xC2\xBFx"},
        {"UTF-32LE mark under utf-16", "\xFF\xFE\0\0"s, "text/plain; charset=utf-16", "\0"s},
        {"UTF-16LE mark under utf-8", "\xFF\xFEx", "text/plain; charset=utf-8", R + R + "x"},
        {"second mark stays", "\xEF\xBB\xBF\xEF\xBB\xBFx", std::nullopt, "\xEF\xBB\xBFx"},
    };
    for (const Case& c : cases) {
        // The view points into the table row, which outlives the call.
        const std::optional<std::string_view> header =
            c.contentType ? std::optional<std::string_view>(*c.contentType) : std::nullopt;
        // Catching here names the failing row and lets the remaining rows run.
        try {
            EXPECT_EQ(Text::BodyToText(c.body, header), c.expected) << c.what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
    }
}

// Both charsets would be refused for a body with content, so the empty case has to return before
// the lookup.
TEST(BodyToText, EmptyBodyNeverLooksAtTheCharset) {
    EXPECT_EQ(Text::BodyToText("", "text/plain; charset=xyz"), "");
    EXPECT_EQ(Text::BodyToText("", "text/plain; charset=utf-7"), "");
}

// Unknown names give InvalidCharsetError with the lookup failure nested inside; the UTF-7 names
// give Utf7DisabledError without a cause.
TEST(BodyToText, RefusesCharsetsThatTheTableDoesNotHold) {
    struct Case {
        std::string contentType;
        std::string message;
        std::string cause;  // empty: no nested cause expected
    };
    // The cause shows which quotes are removed: "xyz" loses its pair, while an unclosed quote and
    // an empty pair stay in the name. The match is exact about spelling, so utf8 without the
    // hyphen is refused.
    const Case cases[] = {
        {"text/plain; charset=xyz", Invalid, "'xyz' is not a supported encoding name."},
        {"text/plain; charset=\"xyz\"", Invalid, "'xyz' is not a supported encoding name."},
        {"text/plain; charset=\"utf-8", Invalid, "'\"utf-8' is not a supported encoding name."},
        {"text/plain; charset=\"\"", Invalid, "'\"\"' is not a supported encoding name."},
        {"text/plain; charset=", Invalid, "'' is not a supported encoding name."},
        {"text/plain; charset=utf8", Invalid, "'utf8' is not a supported encoding name."},
        {"text/plain; charset=windows-1252", Invalid,
         "'windows-1252' is not a supported encoding name."},
        {"text/plain; charset=utf-7", "Support for UTF-7 is disabled.", ""},
        {"text/plain; charset=\"UTF-7\"", "Support for UTF-7 is disabled.", ""},
        {"text/plain; charset=csUnicode11UTF7", "Support for UTF-7 is disabled.", ""},
    };
    for (const Case& c : cases) {
        try {
            Text::BodyToText("x", c.contentType);
            ADD_FAILURE() << "no error for " << c.contentType;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.contentType;
            // The types are checked besides the text, because callers may catch one of them;
            // exactly one of the two must match.
            const bool invalid = dynamic_cast<const Text::InvalidCharsetError*>(&e) != nullptr;
            const bool utf7 = dynamic_cast<const Text::Utf7DisabledError*>(&e) != nullptr;
            EXPECT_EQ(invalid, c.message == Invalid) << c.contentType;
            EXPECT_EQ(utf7, !invalid) << c.contentType;
            std::string cause;
            // rethrow_if_nested does nothing when there is no nested exception, so cause then
            // stays empty, as the UTF-7 rows expect.
            try {
                std::rethrow_if_nested(e);
            } catch (const std::invalid_argument& nested) {
                cause = nested.what();
            }
            EXPECT_EQ(cause, c.cause) << c.contentType;
        }
    }
}

// The value comes back raw: blanks around it are trimmed, but its quotes remain for the decoder to
// remove. In the last case the escaped quote does not end the quoted string, so the "charset=no"
// within it is passed over.
TEST(CharsetParameter, FindsTheFirstCharsetParameterOnly) {
    EXPECT_EQ(Text::CharsetParameter("text/plain"), std::nullopt);
    EXPECT_EQ(Text::CharsetParameter("charset=utf-8"), std::nullopt);  // that is the media type
    EXPECT_EQ(Text::CharsetParameter("text/plain; charset"), std::nullopt);
    EXPECT_EQ(Text::CharsetParameter("text/plain;charset=a;charset=b"), "a");
    EXPECT_EQ(Text::CharsetParameter("text/plain; charset=\"a b\" "), "\"a b\"");
    EXPECT_EQ(Text::CharsetParameter("text/plain; x=\"\\\";charset=no\"; charset=yes"), "yes");
}

}  // namespace
