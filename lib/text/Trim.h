#pragma once

#include <string>
#include <string_view>

namespace Text {

// The characters of the Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. U+FEFF, U+180E and U+200B are not among them.
bool IsWhiteSpace(char32_t codePoint);

// The UTF-8 text without white space at either end; characters inside stay. Bytes that are not
// valid UTF-8 are never white space, so trimming stops at them.
std::string Trim(std::string_view utf8);

}  // namespace Text
