#pragma once

#include <string>
#include <string_view>

namespace Text {

// The content of a JSON string value for the text, without the enclosing quotation marks
// (RFC 8259, section 7): '"' and '\' get a reverse solidus before them, U+0008, U+0009, U+000A,
// U+000C and U+000D become \b \t \n \f \r, the other controls up to U+001F become \u00xx with
// lower-case hexadecimal digits. Everything else is copied unchanged, "/", DEL and non-ASCII
// characters included.
std::string JsonEscapeString(std::string_view utf8);

}  // namespace Text
