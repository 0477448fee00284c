#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/Response.h"

namespace Http {

// Assembles one answer from what a transport receives, enforcing the limits as the bytes come:
// the header bytes of each answer (status line and header lines with their line ends; interim
// 1xx answers are counted and dropped on their own) and the body, also when its announced
// Content-Length alone exceeds the limit. Every method throws HttpRequestError (the body limit:
// ResponseBodyTooLargeError) on a violation.
class ResponseBuilder {
public:
    ResponseBuilder(std::size_t maxHeaderBytes, std::size_t maxBodyBytes, bool expectBody);

    // One line as received ("HTTP/1.1 200 OK\r\n", "Name: value\r\n", "\r\n"), status line first.
    // Lines after the final answer's header block (trailers) are ignored.
    void AddLine(std::string_view line);

    // For transports that parse the status line themselves: start an answer with a reason
    // phrase already in UTF-8, then AddLine its header lines and the empty line.
    void BeginAnswer(int status, std::string reasonPhrase);

    void AddBody(std::string_view bytes);

    bool HeadersComplete() const noexcept { return state_ == State::Body; }
    const Response& Current() const noexcept { return response_; }

    // The finished answer; throws HttpRequestError when no complete header block arrived.
    Response Finish();

    // "HTTP/1.1 404 Not Found" -> 404, "Not Found"; throws HttpRequestError when malformed.
    static void ParseStatusLine(std::string_view line, int& status, std::string& reasonPhrase);

private:
    enum class State { StatusLine, Headers, Body };

    void CountHeaderBytes(std::size_t bytes);
    void EndOfHeaders();

    std::size_t maxHeaderBytes_;
    std::size_t maxBodyBytes_;
    bool expectBody_;
    State state_ = State::StatusLine;
    std::size_t headerBytes_ = 0;
    Response response_;
};

// ISO-8859-1 bytes as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

}  // namespace Http
