/*
 * Escapes text for use inside a JSON string in one pass over its bytes, without checking that they
 * are valid UTF-8.
 */
#include "text/JsonString.h"

namespace Text {

std::string JsonEscapeString(std::string_view utf8) {
    static constexpr char HexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    for (const char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                // As a signed char, a byte from 80 up would be negative and pass for a control
                // character; unsigned, it is copied, which keeps multi-byte characters whole.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(HexDigits[byte >> 4]);
                    out.push_back(HexDigits[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
            }
        }
    }
    return out;
}

}  // namespace Text
