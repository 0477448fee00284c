#include "http/Response.h"

#include "http/Errors.h"

namespace Http {

namespace {
char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Response::FindHeader(std::string_view name) const {
    for (const auto& header : headers) {
        if (EqualsIgnoreCase(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

void EnsureSuccessStatusCode(const Response& response) {
    if (!response.IsSuccessStatusCode()) {
        throw HttpStatusError(response.status, response.reasonPhrase);
    }
}

}  // namespace Http
