/*
 * Turns the lines and body bytes of an HTTP answer into a Response by means of a three-step state
 * machine. AddLine takes a status line, then header lines up to an empty one, where EndOfHeaders
 * either waits for another status line (after an interim answer) or checks the announced length
 * and enters the body state. BeginAnswer joins the same path just past the status line. AddBody
 * does not look at the state, so body bytes belong after HeadersComplete; Finish moves the
 * response out and therefore comes last.
 */
#include "http/ResponseBuilder.h"

#include <algorithm>
#include <optional>

#include "http/Errors.h"
#include "text/Ascii.h"

namespace Http {

namespace {

constexpr const char* MalformedMessage = "The server returned an invalid or unrecognized response";
// Bounds only the memory reserved in advance on the strength of a Content-Length; a longer body
// still grows by appending.
constexpr std::size_t MaxReserve = 16 * 1024 * 1024;

// Removes at most one LF and then one CR, so lines ending in CRLF, LF or nothing are treated
// alike.
std::string_view StripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[noreturn]] void Malformed(std::string_view detail) {
    throw HttpRequestError(std::string(MalformedMessage) + ": " + std::string(detail) + ".");
}

}  // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // Latin-1 values end at 0xFF, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

ResponseBuilder::ResponseBuilder(std::size_t maxHeaderBytes, std::size_t maxBodyBytes,
                                 bool expectBody)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes), expectBody_(expectBody) {}

// The shortest valid line, "HTTP/1.1 200", has 12 characters, which the size test ensures before
// the fixed positions are read. The outputs are written only after every check, so a refused line
// leaves them unchanged.
void ResponseBuilder::ParseStatusLine(std::string_view line, int& status,
                                      std::string& reasonPhrase) {
    line = StripLineEnd(line);
    // HTTP/d.d SP ddd [SP reason]
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ' ||
        line[5] < '0' || line[5] > '9' || line[7] < '0' || line[7] > '9') {
        Malformed("the status line is not valid");
    }
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            Malformed("the status code is not valid");
        }
        code = code * 10 + (line[i] - '0');
    }
    // Three digits cannot exceed 999, so only the lower bound needs a test; "099" is refused.
    if (code < 100) {
        Malformed("the status code is not valid");
    }
    if (line.size() > 12 && line[12] != ' ') {
        Malformed("the status line is not valid");
    }
    status = code;
    reasonPhrase = line.size() > 13 ? Latin1ToUtf8(line.substr(13)) : std::string();
}

void ResponseBuilder::CountHeaderBytes(std::size_t bytes) {
    headerBytes_ += bytes;
    if (headerBytes_ > maxHeaderBytes_) {
        throw HttpRequestError("The HTTP response headers length exceeded the set limit of " +
                               std::to_string(maxHeaderBytes_) + " bytes.");
    }
}

void ResponseBuilder::BeginAnswer(int status, std::string reasonPhrase) {
    response_ = Response{};
    response_.status = status;
    response_.reasonPhrase = std::move(reasonPhrase);
    headerBytes_ = 0;
    // The transport has consumed the status line, so its size is rebuilt: "HTTP/1.1 200 " is 13
    // characters, plus the phrase.
    CountHeaderBytes(13 + response_.reasonPhrase.size());
    state_ = State::Headers;
}

void ResponseBuilder::AddLine(std::string_view line) {
    switch (state_) {
        case State::Body:
            return;  // trailers
        case State::StatusLine: {
            headerBytes_ = 0;
            CountHeaderBytes(line.size());
            // Starting afresh keeps the headers of an interim answer out of the one that follows.
            response_ = Response{};
            ParseStatusLine(line, response_.status, response_.reasonPhrase);
            state_ = State::Headers;
            return;
        }
        case State::Headers:
            break;
    }
    CountHeaderBytes(line.size());
    std::string_view content = StripLineEnd(line);
    if (content.empty()) {
        EndOfHeaders();
        return;
    }
    if (content.front() == ' ' || content.front() == '\t') {
        // An obsolete folded line continues the previous value.
        if (response_.headers.empty()) {
            Malformed("a header line starts with white space");
        }
        // "X: a" followed by "  b" gives the value "a b"; a continuation of blanks alone changes
        // nothing.
        std::string_view more = Text::TrimSpacesAndTabs(content);
        auto& value = response_.headers.back().value;
        if (!more.empty()) {
            if (!value.empty()) {
                value += ' ';
            }
            value += more;
        }
        return;
    }
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        Malformed("a header line has no name");
    }
    std::string_view name = content.substr(0, colon);
    // A blank is no token character, so "Name : value" is refused as well.
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
        Malformed("the header name '" + std::string(name) + "' is not valid");
    }
    response_.headers.push_back(
        Header{std::string(name), std::string(Text::TrimSpacesAndTabs(content.substr(colon + 1)))});
}

namespace {

// The one length that the answer's Content-Length fields announce, as its digits without leading
// zeros (or as the text given, when it is no number); nullopt when there is none. Fields that
// disagree, within one list or between fields, leave the end of the body in doubt, and so does
// a length beside Transfer-Encoding: such an answer is refused rather than read either way.
std::optional<std::string> AnnouncedLength(const Response& response) {
    bool transferCoded = false;
    std::optional<std::string> length;
    for (const auto& header : response.headers) {
        if (EqualsIgnoreCase(header.name, "Transfer-Encoding")) {
            transferCoded = true;
            continue;
        }
        if (!EqualsIgnoreCase(header.name, "Content-Length")) {
            continue;
        }
        std::string_view list = header.value;
        while (!list.empty()) {
            // Without a further comma, find returns npos and min turns it into the end of the
            // list; the remove_prefix below then empties the list and ends the loop.
            std::size_t comma = std::min(list.find(','), list.size());
            std::string member(Text::TrimSpacesAndTabs(list.substr(0, comma)));
            list.remove_prefix(std::min(comma + 1, list.size()));
            if (member.empty()) {
                continue;  // an empty list element counts for nothing
            }
            bool digits = std::all_of(member.begin(), member.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                // "007" becomes "7", so both spellings agree. For "000" no other digit is found,
                // and the size() - 1 bound leaves a single "0".
                member.erase(0, std::min(member.find_first_not_of('0'), member.size() - 1));
            }
            // Repeats of one value pass, "5, 5" counting as 5, while "5, 6" is refused.
            if (length && *length != member) {
                Malformed("the answer's Content-Length values differ");
            }
            length = std::move(member);
        }
    }
    // Tested after the loop because the two fields may come in either order.
    if (length && transferCoded) {
        Malformed("the answer has both Content-Length and Transfer-Encoding");
    }
    return length;
}

}  // namespace

void ResponseBuilder::EndOfHeaders() {
    // 101 is treated as a final answer, since the connection changes protocol after it.
    if (response_.status >= 100 && response_.status < 200 && response_.status != 101) {
        state_ = State::StatusLine;  // an interim answer; the real one follows
        return;
    }
    state_ = State::Body;
    // Called before the test for an expected body, so contradictory lengths are refused even in an
    // answer that carries none.
    std::optional<std::string> length = AnnouncedLength(response_);
    // A Content-Length in an answer without a body does not describe bytes to be stored, so the
    // limit is not applied to it.
    bool bodyExpected = expectBody_ && response_.status != 204 && response_.status != 304;
    if (!bodyExpected) {
        return;
    }
    if (length) {
        std::string_view significant = *length;
        if (std::all_of(significant.begin(), significant.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            // Compare digit by digit so that any length, however long, is handled.
            std::string limit = std::to_string(maxBodyBytes_);
            // With leading zeros gone, the longer number is the larger, and equal lengths compare
            // as text: against a limit of 1000, "999" passes by its size. What passes is at most
            // maxBodyBytes_, so stoull below cannot overflow.
            bool tooLong = significant.size() > limit.size() ||
                           (significant.size() == limit.size() && significant > limit);
            if (tooLong) {
                throw ResponseBodyTooLargeError(maxBodyBytes_);
            }
            response_.body.reserve(
                std::min<std::size_t>(std::stoull(std::string(significant)), MaxReserve));
        }
    }
}

void ResponseBuilder::AddBody(std::string_view bytes) {
    // Subtracting avoids the overflow that adding the sizes could cause. It cannot wrap, because
    // bytes are appended only after this test and the body never exceeds the limit.
    if (bytes.size() > maxBodyBytes_ - response_.body.size()) {
        throw ResponseBodyTooLargeError(maxBodyBytes_);
    }
    response_.body.append(bytes);
}

Response ResponseBuilder::Finish() {
    // Interim answers alone leave the state at StatusLine and so end here too.
    if (state_ != State::Body) {
        Malformed("the answer ended before its headers were complete");
    }
    return std::move(response_);
}

}  // namespace Http
