/*
 * Turns the bytes of an answer body into UTF-8 text. BodyToText takes the charset parameter out of
 * the Content-Type value with CharsetParameter, looks its name up with FindCharset and hands the
 * bytes to Decode; without that parameter the byte-order mark decides, and UTF-8 is the fallback.
 * A declared charset wins over a mark of another encoding. Errors come only from the name lookup,
 * since decoding replaces what it cannot read.
 */
#include "text/BodyText.h"

#include <array>
#include <exception>

#include "text/Ascii.h"

namespace Text {

namespace {

struct CharsetName {
    std::string_view name;
    std::optional<Encoding> encoding;  // none for the refused UTF-7 names
};

// FindCharset scans this from the top and ignores ASCII case, so order matters only if a name is
// entered twice. An entry without an encoding is recognised in order to be refused with its own
// error.
constexpr std::array CharsetNames = {
    CharsetName{"utf-8", Encoding::Utf8},
    CharsetName{"unicode-1-1-utf-8", Encoding::Utf8},
    CharsetName{"unicode-2-0-utf-8", Encoding::Utf8},
    CharsetName{"x-unicode-1-1-utf-8", Encoding::Utf8},
    CharsetName{"x-unicode-2-0-utf-8", Encoding::Utf8},
    CharsetName{"utf-16", Encoding::Utf16Le},
    CharsetName{"utf-16le", Encoding::Utf16Le},
    CharsetName{"unicode", Encoding::Utf16Le},
    CharsetName{"ucs-2", Encoding::Utf16Le},
    CharsetName{"iso-10646-ucs-2", Encoding::Utf16Le},
    CharsetName{"utf-16be", Encoding::Utf16Be},
    CharsetName{"unicodefffe", Encoding::Utf16Be},
    CharsetName{"utf-32", Encoding::Utf32Le},
    CharsetName{"utf-32le", Encoding::Utf32Le},
    CharsetName{"utf-32be", Encoding::Utf32Be},
    CharsetName{"us-ascii", Encoding::Ascii},
    CharsetName{"us", Encoding::Ascii},
    CharsetName{"ascii", Encoding::Ascii},
    CharsetName{"ansi_x3.4-1968", Encoding::Ascii},
    CharsetName{"ansi_x3.4-1986", Encoding::Ascii},
    CharsetName{"cp367", Encoding::Ascii},
    CharsetName{"ibm367", Encoding::Ascii},
    CharsetName{"csascii", Encoding::Ascii},
    CharsetName{"iso-ir-6", Encoding::Ascii},
    CharsetName{"iso646-us", Encoding::Ascii},
    CharsetName{"iso_646.irv:1991", Encoding::Ascii},
    CharsetName{"iso-8859-1", Encoding::Latin1},
    CharsetName{"iso8859-1", Encoding::Latin1},
    CharsetName{"iso_8859-1", Encoding::Latin1},
    CharsetName{"iso_8859-1:1987", Encoding::Latin1},
    CharsetName{"latin1", Encoding::Latin1},
    CharsetName{"l1", Encoding::Latin1},
    CharsetName{"cp819", Encoding::Latin1},
    CharsetName{"ibm819", Encoding::Latin1},
    CharsetName{"csisolatin1", Encoding::Latin1},
    CharsetName{"iso-ir-100", Encoding::Latin1},
    CharsetName{"utf-7", std::nullopt},
    CharsetName{"unicode-1-1-utf-7", std::nullopt},
    CharsetName{"unicode-2-0-utf-7", std::nullopt},
    CharsetName{"x-unicode-1-1-utf-7", std::nullopt},
    CharsetName{"x-unicode-2-0-utf-7", std::nullopt},
    CharsetName{"csunicode11utf7", std::nullopt},
};

}  // namespace

Encoding FindCharset(std::string_view name) {
    for (const CharsetName& entry : CharsetNames) {
        if (EqualsIgnoreAsciiCase(entry.name, name)) {
            if (!entry.encoding) {
                throw Utf7DisabledError();
            }
            return *entry.encoding;
        }
    }
    // Throwing and catching the detailed error makes it the current exception, which
    // std::throw_with_nested then stores inside InvalidCharsetError. Called outside a handler it
    // would have no cause to attach.
    try {
        throw std::invalid_argument("'" + std::string(name) +
                                    "' is not a supported encoding name.");
    } catch (const std::invalid_argument&) {
        std::throw_with_nested(InvalidCharsetError());
    }
}

std::optional<std::string> CharsetParameter(std::string_view contentType) {
    // Split at the semicolons outside quoted strings; the first piece is the media type.
    bool quoted = false;
    // Set after a backslash inside quotes, so that an escaped quotation mark does not end the
    // quoted value.
    bool escaped = false;
    bool mediaType = true;
    std::size_t pieceStart = 0;
    // The loop runs one step past the last character so that the final piece, which no semicolon
    // ends, is examined as well. For 'text/html; charset=utf-8' the pieces are 'text/html', ended
    // at index 9, and ' charset=utf-8', ended at the length. An unclosed quotation mark makes the
    // rest of the value one piece.
    for (std::size_t i = 0; i <= contentType.size(); ++i) {
        if (i < contentType.size()) {
            const char c = contentType[i];
            if (escaped) {
                escaped = false;
                continue;
            }
            if (quoted && c == '\\') {
                escaped = true;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
            }
            if (c != ';' || quoted) {
                continue;
            }
        }
        const std::string_view piece = contentType.substr(pieceStart, i - pieceStart);
        pieceStart = i + 1;
        if (mediaType) {
            mediaType = false;
            continue;
        }
        // Only the first '=' splits the piece, so the value may hold more of them. A piece without
        // one is passed over.
        const auto equals = piece.find('=');
        if (equals != std::string_view::npos &&
            EqualsIgnoreAsciiCase(Text::TrimSpacesAndTabs(piece.substr(0, equals)), "charset")) {
            return std::string(Text::TrimSpacesAndTabs(piece.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

std::string BodyToText(std::string_view body, std::optional<std::string_view> contentType) {
    if (body.empty()) {
        return {};
    }
    const std::optional<std::string> charset =
        contentType ? CharsetParameter(*contentType) : std::nullopt;
    // A parameter with an empty value still counts as present: its name is looked up and fails
    // instead of falling back to the byte-order mark.
    if (charset) {
        std::string_view name = *charset;
        // The length must exceed two, so a value of just two quotation marks is kept and fails the
        // lookup under that name.
        if (name.size() > 2 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
        }
        const Encoding encoding = FindCharset(name);
        const std::string_view mark = ByteOrderMark(encoding);
        // Only the mark of the declared encoding is dropped. With 'utf-16', FF FE is skipped,
        // while FE FF stays and is decoded as the little-endian unit FFFE.
        if (!mark.empty() && body.starts_with(mark)) {
            body.remove_prefix(mark.size());
        }
        return Decode(body, encoding);
    }
    if (const std::optional<Encoding> detected = DetectByteOrderMark(body)) {
        return Decode(body.substr(ByteOrderMark(*detected).size()), *detected);
    }
    return Decode(body, Encoding::Utf8);
}

}  // namespace Text
