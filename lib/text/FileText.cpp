/*
 * Decodes a file's bytes by their byte-order mark, or as UTF-8 without one.
 */
#include "text/FileText.h"

#include "text/Encoding.h"

namespace Text {

std::string DecodeFileText(std::string_view bytes) {
    std::optional<Encoding> encoding = DetectByteOrderMark(bytes);
    // Tried separately because DetectByteOrderMark does not report this mark.
    if (!encoding && bytes.starts_with(ByteOrderMark(Encoding::Utf32Be))) {
        encoding = Encoding::Utf32Be;
    }
    if (!encoding) {
        return Decode(bytes, Encoding::Utf8);
    }
    return Decode(bytes.substr(ByteOrderMark(*encoding).size()), *encoding);
}

}  // namespace Text
