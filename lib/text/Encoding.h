#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Text {

// The byte encodings that texts from outside may arrive in.
enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Ascii, Latin1 };

// Decodes bytes into UTF-8 text. Decoding never fails: each invalid sequence of the UTF forms
// becomes U+FFFD (unpaired surrogates, an odd trailing byte, a trailing incomplete UTF-32 unit,
// values above U+10FFFF), and each byte above 7F becomes "?" in ASCII. A byte-order mark is not
// skipped here: it decodes to U+FEFF like any other character.
std::string Decode(std::string_view bytes, Encoding encoding);

// The encoding's byte-order mark; empty for ASCII and Latin-1.
std::string_view ByteOrderMark(Encoding encoding);

// The encoding whose mark begins the bytes, among those that a text without a declared encoding
// is recognised by: UTF-8 (EF BB BF), UTF-16 big-endian (FE FF), UTF-32 little-endian
// (FF FE 00 00) and UTF-16 little-endian (any other FF FE). UTF-32 big-endian is not among them.
std::optional<Encoding> DetectByteOrderMark(std::string_view bytes);

}  // namespace Text
