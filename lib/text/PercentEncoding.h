#pragma once

#include <string>
#include <string_view>

namespace Text {

// Encodes text as one URL path segment (RFC 3986): ASCII letters, digits and "-._~" stay, every
// other byte of the UTF-8 form becomes "%XX" in upper-case hexadecimal. "/", "?", "#" and "%"
// are therefore encoded, and the result never splits into several segments. A segment of only
// "." or ".." stays as it is; callers that must not produce a dot segment check for it.
std::string PercentEncodePathSegment(std::string_view utf8);

}  // namespace Text
