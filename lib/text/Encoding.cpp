/*
 * Decodes bytes of the supported encodings into UTF-8 and knows their byte-order marks. Decode
 * picks a decoder by encoding; the UTF-16 and UTF-32 ones assemble numbers from bytes and leave it
 * to AppendUtf8 to replace values that are not characters. Decode does not skip a mark, so a
 * caller first finds it with DetectByteOrderMark or ByteOrderMark and cuts it off by its size.
 */
#include "text/Encoding.h"

#include <cstdint>

#include "text/Utf8.h"

namespace Text {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF"sv;
constexpr std::string_view Utf16LeMark = "\xFF\xFE"sv;
constexpr std::string_view Utf16BeMark = "\xFE\xFF"sv;
// The sv suffix keeps the length of the literal. Built from a plain pointer, this view would stop
// at the first zero byte and equal the UTF-16 mark, and the next one would be empty.
constexpr std::string_view Utf32LeMark = "\xFF\xFE\x00\x00"sv;
constexpr std::string_view Utf32BeMark = "\x00\x00\xFE\xFF"sv;

// Going through unsigned char prevents sign extension of bytes from 80 up, and the 32-bit unsigned
// result can be shifted left by 24 without overflow.
std::uint32_t ByteAt(std::string_view bytes, std::size_t index) {
    return static_cast<unsigned char>(bytes[index]);
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t i) {
        const std::uint32_t first = ByteAt(bytes, 2 * i);
        const std::uint32_t second = ByteAt(bytes, 2 * i + 1);
        return bigEndian ? (first << 8) | second : (second << 8) | first;
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = unitAt(i);
        // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 10000 +
        // (3D << 10) + 200 = 1F600 in hexadecimal. Otherwise the high one is replaced alone and
        // the next unit is read afresh.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate left here is unpaired, and AppendUtf8 writes U+FFFD for it.
        AppendUtf8(out, unit);
    }
    // An odd trailing byte is one more U+FFFD, unless it only cuts short the pair of a high
    // surrogate that has just been replaced: that is one broken sequence.
    const bool endsInHighSurrogate =
        units > 0 && unitAt(units - 1) >= 0xD800 && unitAt(units - 1) <= 0xDBFF;
    // Little-endian 41 00 42 gives 'A' and one U+FFFD; 3D D8 00 gives a single U+FFFD in all.
    if (bytes.size() % 2 != 0 && !endsInHighSurrogate) {
        AppendUtf8(out, ReplacementCharacter);
    }
    return out;
}

std::string DecodeUtf32(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // Reads whole groups of four bytes; little-endian 00 F6 01 00 is 1F600. One to three bytes
    // left over become a single U+FFFD after the loop.
    for (; i + 4 <= bytes.size(); i += 4) {
        const std::uint32_t value =
            bigEndian ? (ByteAt(bytes, i) << 24) | (ByteAt(bytes, i + 1) << 16) |
                            (ByteAt(bytes, i + 2) << 8) | ByteAt(bytes, i + 3)
                      : (ByteAt(bytes, i + 3) << 24) | (ByteAt(bytes, i + 2) << 16) |
                            (ByteAt(bytes, i + 1) << 8) | ByteAt(bytes, i);
        // Surrogates and values above U+10FFFF come out as U+FFFD.
        AppendUtf8(out, value);
    }
    if (i < bytes.size()) {
        AppendUtf8(out, ReplacementCharacter);
    }
    return out;
}

std::string DecodeSingleByte(std::string_view bytes, bool latin1) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t byte = ByteAt(bytes, i);
        if (byte < 0x80) {
            out.push_back(bytes[i]);
        } else if (latin1) {
            // A Latin-1 byte has the same number as its Unicode character, so E9 is U+00E9 and is
            // written as the two bytes C3 A9.
            AppendUtf8(out, byte);
        } else {
            out.push_back('?');
        }
    }
    return out;
}

}  // namespace

std::string Decode(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
        case Encoding::Utf8:
            return DecodeUtf8(bytes);
        case Encoding::Utf16Le:
            return DecodeUtf16(bytes, false);
        case Encoding::Utf16Be:
            return DecodeUtf16(bytes, true);
        case Encoding::Utf32Le:
            return DecodeUtf32(bytes, false);
        case Encoding::Utf32Be:
            return DecodeUtf32(bytes, true);
        case Encoding::Ascii:
            return DecodeSingleByte(bytes, false);
        case Encoding::Latin1:
            return DecodeSingleByte(bytes, true);
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, which
    // lets a compiler warn when a new encoding is not handled.
    return DecodeUtf8(bytes);
}

// The views point at string literals and so stay valid for the whole run of the program.
std::string_view ByteOrderMark(Encoding encoding) {
    switch (encoding) {
        case Encoding::Utf8:
            return Utf8Mark;
        case Encoding::Utf16Le:
            return Utf16LeMark;
        case Encoding::Utf16Be:
            return Utf16BeMark;
        case Encoding::Utf32Le:
            return Utf32LeMark;
        case Encoding::Utf32Be:
            return Utf32BeMark;
        case Encoding::Ascii:
        case Encoding::Latin1:
            break;
    }
    return {};
}

// A UTF-16 little-endian text whose first character after the mark is U+0000 begins with FF FE 00
// 00 as well, and is taken for UTF-32.
std::optional<Encoding> DetectByteOrderMark(std::string_view bytes) {
    if (bytes.starts_with(Utf8Mark)) {
        return Encoding::Utf8;
    }
    if (bytes.starts_with(Utf16BeMark)) {
        return Encoding::Utf16Be;
    }
    // Checked before UTF-16 little-endian, whose mark is its prefix.
    if (bytes.starts_with(Utf32LeMark)) {
        return Encoding::Utf32Le;
    }
    if (bytes.starts_with(Utf16LeMark)) {
        return Encoding::Utf16Le;
    }
    return std::nullopt;
}

}  // namespace Text
