#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Http {

struct Header {
    std::string name;
    std::string value;
};

// One request as the caller states it. The client adds Host, Content-Length (for a body) and the
// cookies of its store; values the caller gives for Host, Content-Length or Transfer-Encoding are
// ignored, since the client computes them.
struct Request {
    std::string method;               // "GET", "POST", ...
    std::string url;                  // absolute http or https URL
    std::vector<Header> headers;      // only what the caller sets (e.g. Content-Type)
    std::optional<std::string> body;  // bytes; sent with Content-Length, never chunked
};

}  // namespace Http
