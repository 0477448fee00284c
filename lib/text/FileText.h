#pragma once

#include <string>
#include <string_view>

namespace Text {

// The text of a small text file, such as the host-name file, as UTF-8. A leading byte-order mark
// picks the encoding and is not part of the text: EF BB BF UTF-8, FE FF UTF-16 big-endian,
// FF FE 00 00 UTF-32 little-endian, any other FF FE UTF-16 little-endian, 00 00 FE FF UTF-32
// big-endian; without one the file is UTF-8. Invalid bytes become U+FFFD; it never fails.
std::string DecodeFileText(std::string_view bytes);

}  // namespace Text
