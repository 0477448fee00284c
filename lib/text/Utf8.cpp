/*
 * Reads, writes and checks UTF-8. ReadUtf8 is the one place that judges a sequence; DecodeUtf8,
 * IsValidUtf8 and RequireValidUtf8 walk a text with it, moving on by the length it reports, and
 * differ in what they do with an invalid one: replace it, answer false or throw. AppendUtf8 goes
 * the other way, from a code point to bytes.
 */
#include "text/Utf8.h"

#include <cstdio>

namespace Text {

namespace {

unsigned char ByteAt(std::string_view bytes, std::size_t index) {
    return static_cast<unsigned char>(bytes[index]);
}

// The length is how many bytes the caller should skip. It is at least 1 in each use, which keeps
// the loops over a text moving.
Utf8Sequence Invalid(std::size_t length) {
    return {ReplacementCharacter, length, false};
}

// Pads with zeros to the given number of digits. The buffer has room for 15 characters, and the
// uses here ask for 2 or 4.
std::string Hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
    return buffer;
}

}  // namespace

// The position must lie inside the bytes, as the lead byte is read without a check. The lead gives
// the length and the top bits, and each later byte adds six: E2 82 AC starts as 2, becomes 82 and
// ends as 20AC.
Utf8Sequence ReadUtf8(std::string_view bytes, std::size_t position) {
    const unsigned char lead = ByteAt(bytes, position);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The range allowed for the second byte excludes overlong forms (E0, F0), surrogates (ED)
    // and values above U+10FFFF (F4); later bytes are plain continuation bytes.
    std::size_t length = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return Invalid(1);  // a continuation byte, C0, C1 or F5..FF
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (position + i >= bytes.size()) {
            // Only the bytes accepted so far are reported, not the one that broke the sequence, so
            // that one is read again as a possible start. E2 82 41 thus yields one invalid
            // sequence of two bytes and then 'A'.
            return Invalid(i);
        }
        const unsigned char next = ByteAt(bytes, position + i);
        if (next < low || next > high) {
            return Invalid(i);
        }
        // The narrowed range held for the second byte only.
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {codePoint, length, true};
}

// Surrogates and values past the last code point are replaced first, so the branches below write
// well-formed sequences. U+00E9 takes the second one: C0 | 3 is C3, and 80 | 29 is A9.
void AppendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        codePoint = ReplacementCharacter;
    }
    auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (codePoint < 0x80) {
        put(codePoint);
    } else if (codePoint < 0x800) {
        put(0xC0 | (codePoint >> 6));
        put(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        put(0xE0 | (codePoint >> 12));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    } else {
        put(0xF0 | (codePoint >> 18));
        put(0x80 | ((codePoint >> 12) & 0x3F));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    }
}

std::string DecodeUtf8(std::string_view bytes) {
    std::string out;
    // Enough for valid input; an invalid byte can grow into the three bytes of U+FFFD, and the
    // string then enlarges itself.
    out.reserve(bytes.size());
    for (std::size_t position = 0; position < bytes.size();) {
        const Utf8Sequence sequence = ReadUtf8(bytes, position);
        if (sequence.valid) {
            out.append(bytes.substr(position, sequence.length));
        } else {
            AppendUtf8(out, ReplacementCharacter);
        }
        position += sequence.length;
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, position);
        if (!sequence.valid) {
            return false;
        }
        position += sequence.length;
    }
    return true;
}

// Throws at the first invalid sequence. The index in the message and in the exception counts
// bytes, not characters.
void RequireValidUtf8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, position);
        if (sequence.valid) {
            position += sequence.length;
            continue;
        }
        const std::string index = std::to_string(position);
        // An unpaired surrogate carried through in its generalised UTF-8 form: name the code unit.
        if (position + 2 < text.size() && ByteAt(text, position) == 0xED &&
            ByteAt(text, position + 1) >= 0xA0 && ByteAt(text, position + 1) <= 0xBF &&
            ByteAt(text, position + 2) >= 0x80 && ByteAt(text, position + 2) <= 0xBF) {
            // ReadUtf8 rejects such a sequence after its first byte, so the three bytes are
            // examined directly. ED A0 80 gives D000 | (20 << 6) | 0 = D800.
            const unsigned unit = 0xD000u | ((ByteAt(text, position + 1) & 0x3Fu) << 6) |
                                  (ByteAt(text, position + 2) & 0x3Fu);
            throw EncodingError("Unable to translate Unicode character \\u" + Hex(unit, 4) +
                                    " at index " + index + " to UTF-8.",
                                position);
        }
        std::string shown;
        // Shows the bytes of the invalid sequence: a text that ends after E2 82 is reported with
        // [E2][82].
        for (std::size_t i = 0; i < sequence.length; ++i) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about a
            // string built with "[" + ... + "]" here.
            shown += '[';
            shown += Hex(ByteAt(text, position + i), 2);
            shown += ']';
        }
        throw EncodingError(
            "Unable to translate bytes " + shown + " at index " + index + " to UTF-8.", position);
    }
}

}  // namespace Text
