/*
 * Strips Unicode white space from both ends of a UTF-8 text, reading whole characters with
 * ReadUtf8 and testing them with IsWhiteSpace.
 */
#include "text/Trim.h"

#include "text/Utf8.h"

namespace Text {

bool IsWhiteSpace(char32_t codePoint) {
    switch (codePoint) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case U'\u0085':
        case U'\u00A0':
        case U'\u1680':
        case U'\u2028':
        case U'\u2029':
        case U'\u202F':
        case U'\u205F':
        case U'\u3000':
            return true;
        default:
            return codePoint >= U'\u2000' && codePoint <= U'\u200A';
    }
}

std::string Trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Utf8Sequence sequence = ReadUtf8(utf8, begin);
        if (!sequence.valid || !IsWhiteSpace(sequence.codePoint)) {
            break;
        }
        begin += sequence.length;
    }
    std::size_t end = utf8.size();
    // Stopping at begin keeps the two scans from crossing; a text of white space only ends with
    // both equal and gives an empty string.
    while (end > begin) {
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
            --start;
        }
        // The view is cut at end, so a sequence cannot reach into bytes already trimmed. It must
        // also finish exactly at end: in a space followed by a stray 80, the step back finds the
        // space, whose length 1 falls short, and trimming stops.
        const Utf8Sequence sequence = ReadUtf8(utf8.substr(0, end), start);
        if (!sequence.valid || start + sequence.length != end ||
            !IsWhiteSpace(sequence.codePoint)) {
            break;
        }
        end = start;
    }
    return std::string(utf8.substr(begin, end - begin));
}

}  // namespace Text
