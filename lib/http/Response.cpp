/*
 * Looks up response headers and turns an unsuccessful status into an HttpStatusError.
 */
#include "http/Response.h"

#include "http/Errors.h"
#include "text/Ascii.h"

namespace Http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    return Text::EqualsIgnoreAsciiCase(a, b);
}

std::optional<std::string> Response::FindHeader(std::string_view name) const {
    for (const auto& header : headers) {
        // The first match in arrival order wins; later fields of the same name are not joined to
        // it.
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
