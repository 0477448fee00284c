/*
 * Composes the message texts of the HTTP error types and throws the time-out error together with
 * its cause. The constructors pass finished text to their base class and keep the raw limit,
 * time-out or status beside it, so callers need not parse the message. HttpStatusError gets its
 * text from StatusMessage, RequestTimeoutError its number from FormatSeconds.
 */
#include "http/Errors.h"

#include <cstdint>
#include <string_view>

namespace Http {

namespace {

constexpr const char* BufferLimitMessage =
    "Cannot write more bytes to the buffer than the configured maximum buffer size: ";

// True when the UTF-8 text holds a character that is not Unicode White_Space.
bool HasNonWhiteSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t codePoint = lead;
        std::size_t length = 1;
        if (lead >= 0xF0 && lead < 0xF8) {
            codePoint = lead & 0x07u;
            length = 4;
        } else if (lead >= 0xE0) {
            codePoint = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xC0) {
            codePoint = lead & 0x1Fu;
            length = 2;
        }
        if (length > 1) {
            if (i + length > text.size()) {
                return true;  // a broken sequence is not white space
            }
            for (std::size_t k = 1; k < length; ++k) {
                // Each following byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0 and then
                // 0x3000, the ideographic space, which counts as white.
                codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            }
        }
        i += length;
        bool white = (codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x20 ||
                     codePoint == 0x85 || codePoint == 0xA0 || codePoint == 0x1680 ||
                     (codePoint >= 0x2000 && codePoint <= 0x200A) || codePoint == 0x2028 ||
                     codePoint == 0x2029 || codePoint == 0x202F || codePoint == 0x205F ||
                     codePoint == 0x3000;
        if (!white) {
            return true;
        }
    }
    return false;
}

std::string StatusMessage(int status, const std::string& reasonPhrase) {
    std::string message =
        "Response status code does not indicate success: " + std::to_string(status);
    // A blank phrase adds no empty parentheses: 404 with "Not Found" ends in "404 (Not Found).",
    // with "" or " " in "404.".
    if (HasNonWhiteSpace(reasonPhrase)) {
        message += " (" + reasonPhrase + ")";
    }
    return message + ".";
}

}  // namespace

ResponseBodyTooLargeError::ResponseBodyTooLargeError(std::size_t limit)
    : HttpRequestError(BufferLimitMessage + std::to_string(limit) + "."), limit_(limit) {}

RequestTimeoutError::RequestTimeoutError(std::chrono::milliseconds timeout)
    : Async::TaskCanceledError("The request was canceled due to the configured time-out of " +
                               FormatSeconds(timeout) + " seconds elapsing."),
      timeout_(timeout) {}

void ThrowRequestTimeout(std::chrono::milliseconds timeout) {
    try {
        // throw_with_nested captures the exception being handled, so the cause has to be thrown
        // and caught first; outside a handler nothing would be nested.
        throw TimeoutError();
    } catch (...) {
        std::throw_with_nested(RequestTimeoutError(timeout));
    }
}

HttpStatusError::HttpStatusError(int status, const std::string& reasonPhrase)
    : HttpRequestError(StatusMessage(status, reasonPhrase)), status_(status) {}

std::string FormatSeconds(std::chrono::milliseconds duration) {
    auto count = duration.count();
    bool negative = count < 0;
    // The sign is kept apart because -500 / 1000 is 0 and would lose it; this way -500 ms gives
    // "-0.5".
    auto magnitude = static_cast<unsigned long long>(negative ? -count : count);
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / 1000);
    auto fraction = magnitude % 1000;
    if (fraction != 0) {
        // Adding 1000 preserves leading zeros: 1050 ms leaves 50, "1050" becomes "050", then "05",
        // giving "1.05". A non-zero fraction has a non-zero digit, so the loop stops before the
        // string is empty.
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += "." + digits;
    }
    return text;
}

}  // namespace Http
