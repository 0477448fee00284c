#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Request.h"

namespace Http {

struct Response {
    int status = 0;
    // The bytes after "NNN " on the status line, taken as ISO-8859-1 and held as UTF-8; empty when
    // the line ends right after the digits.
    std::string reasonPhrase;
    std::vector<Header> headers;  // the final answer's headers, in order
    std::string body;             // the whole body, bytes

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> FindHeader(std::string_view name) const;
    bool IsSuccessStatusCode() const noexcept { return status >= 200 && status <= 299; }
};

// Throws HttpStatusError when the status is outside 200 to 299.
void EnsureSuccessStatusCode(const Response& response);

// ASCII case-insensitive comparison, as HTTP names are compared.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace Http
