#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Text {

inline constexpr char32_t ReplacementCharacter = U'\uFFFD';

// One step of reading UTF-8. An invalid sequence covers its maximal subpart: the longest prefix
// that could still have begun a well-formed sequence, or at least one byte. Replacing each such
// piece by one U+FFFD is the practice that browsers and the Unicode standard agree on.
struct Utf8Sequence {
    char32_t codePoint;  // U+FFFD when the sequence is invalid
    std::size_t length;  // bytes taken, at least 1
    bool valid;
};

// Reads the sequence that starts at bytes[position]; position must be inside bytes.
Utf8Sequence ReadUtf8(std::string_view bytes, std::size_t position);

// Appends the UTF-8 form of a code point. A surrogate or a value above U+10FFFF has no UTF-8 form
// and is appended as U+FFFD, so the result is always valid UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

// Valid UTF-8 with each invalid sequence replaced by U+FFFD.
std::string DecodeUtf8(std::string_view bytes);

bool IsValidUtf8(std::string_view text);

// A text that cannot be written as strict UTF-8.
class EncodingError : public std::runtime_error {
public:
    EncodingError(const std::string& message, std::size_t index)
        : std::runtime_error(message), index_(index) {}
    // Byte offset of the first offending sequence.
    std::size_t Index() const { return index_; }

private:
    std::size_t index_;
};

// Throws EncodingError for the first invalid sequence, an encoded surrogate (ED A0..BF ..)
// included. Writers that must never replace characters check their text with it.
void RequireValidUtf8(std::string_view text);

}  // namespace Text
