#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/Encoding.h"

namespace Text {

// A charset name that the charset table does not hold. The nested cause names it.
class InvalidCharsetError : public std::runtime_error {
public:
    static constexpr const char* DefaultMessage =
        "The character set provided in ContentType is invalid. Cannot read content as string "
        "using an invalid character set.";
    InvalidCharsetError() : std::runtime_error(DefaultMessage) {}
};

// A UTF-7 charset name: UTF-7 is refused because it lets harmless-looking bytes decode to markup.
class Utf7DisabledError : public std::runtime_error {
public:
    static constexpr const char* DefaultMessage = "Support for UTF-7 is disabled.";
    Utf7DisabledError() : std::runtime_error(DefaultMessage) {}
};

// The encoding that a charset name stands for, without regard to ASCII case. Throws
// Utf7DisabledError for the UTF-7 names and InvalidCharsetError (with a nested
// std::invalid_argument naming the name) for any other name that is not in the table.
Encoding FindCharset(std::string_view name);

// The raw value of the first "charset" parameter of a Content-Type header value (parameter names
// without regard to case, blanks around ";" and "=" ignored, ";" inside a quoted value not a
// separator); quotation marks are left as they are. No value when there is no such parameter.
std::optional<std::string> CharsetParameter(std::string_view contentType);

// An answer body as UTF-8 text. An empty body is the empty text, whatever the header says. A
// charset parameter names the encoding (a value longer than two characters loses one enclosing
// pair of quotation marks) and that encoding's byte-order mark is skipped when the body begins
// with it; without one a leading byte-order mark picks the encoding (see DetectByteOrderMark)
// and is skipped, and UTF-8 is the default. Invalid bytes become U+FFFD ("?" in ASCII); only an
// unknown or UTF-7 charset name fails, as FindCharset does.
std::string BodyToText(std::string_view body, std::optional<std::string_view> contentType);

}  // namespace Text
