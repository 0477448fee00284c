/*
 * Percent-encodes text byte by byte, so a character of several bytes becomes several escapes.
 */
#include "text/PercentEncoding.h"

namespace Text {

namespace {

bool IsUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string PercentEncodePathSegment(std::string_view utf8) {
    static constexpr char HexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Unsigned, so that the shift below gives a table index from 0 to 15. For C3 A9 the digits
        // are C, 3 and A, 9, giving %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HexDigits[byte >> 4]);
            out.push_back(HexDigits[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace Text
