/*
 * Parses http and https addresses, resolves references against a base and writes URLs back as
 * text. Split cuts a text into components without judging them; FromComponents then validates and
 * normalises them into a Url, leaving host and port to ParseAuthority. ParseAbsoluteUrl joins the
 * two directly, ParseBaseUrl first refuses parts a base may not have, and ResolveReference first
 * merges the reference with the base. A refused address ends in InvalidUrlError.
 */
#include "http/Url.h"

#include <optional>

#include "http/Errors.h"
#include "text/Ascii.h"

namespace Http {

namespace {

// The five components of a URI reference (RFC 3986, appendix B).
struct Components {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
};

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Components Split(std::string_view text) {
    Components parts;
    std::size_t pos = 0;
    std::size_t colon = text.find(':');
    // Text before the first colon is a scheme only if it starts with a letter and holds nothing
    // but scheme characters, so "a/b:c" remains a path. "localhost:8080" does read as scheme
    // "localhost", which FromComponents then refuses.
    if (colon != std::string_view::npos && colon > 0 && IsAlpha(text[0])) {
        bool schemeChars = true;
        for (std::size_t i = 0; i < colon; ++i) {
            char c = text[i];
            if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
                schemeChars = false;
                break;
            }
        }
        if (schemeChars) {
            parts.scheme = std::string(text.substr(0, colon));
            pos = colon + 1;
        }
    }
    if (text.substr(pos, 2) == "//") {
        std::size_t end = text.find_first_of("/?#", pos + 2);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        parts.authority = std::string(text.substr(pos + 2, end - pos - 2));
        pos = end;
    }
    std::size_t pathEnd = text.find_first_of("?#", pos);
    if (pathEnd == std::string_view::npos) {
        pathEnd = text.size();
    }
    parts.path = std::string(text.substr(pos, pathEnd - pos));
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        std::size_t queryEnd = text.find('#', pos);
        if (queryEnd == std::string_view::npos) {
            queryEnd = text.size();
        }
        parts.query = std::string(text.substr(pos + 1, queryEnd - pos - 1));
    }
    return parts;  // the fragment never goes on the wire
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    std::string in(input);
    std::string out;
    // Each turn consumes the front of `in` and moves ordinary segments to `out`. For "/a/b/../c",
    // `out` grows to "/a/b", ".." cuts it back to "/a", and the result is "/a/c".
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            // Takes back the last segment with its slash. At the root there is nothing to take, so
            // "/../x" becomes "/x".
            std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Searching from position 1 skips the segment's own leading slash, so at least one
            // character is consumed and the loop ends.
            std::size_t next = in.find('/', 1);
            if (next == std::string::npos) {
                next = in.size();
            }
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// Percent-encodes the bytes that may not appear in a request target as they stand; escapes that
// are already there stay, a '%' that starts none becomes "%25".
std::string EncodeTargetPart(std::string_view text) {
    static constexpr char HexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Blanks, control characters and all bytes outside ASCII are encoded one by one, so a
        // UTF-8 "é" becomes "%C3%A9".
        bool encode = byte <= 0x20 || byte >= 0x7F;
        switch (byte) {
            case '"':
            case '<':
            case '>':
            case '\\':
            case '^':
            case '`':
            case '{':
            case '|':
            case '}':
                encode = true;
                break;
            case '%':
                // "%2F" stays, while "100%" becomes "100%25". Encoding its own output therefore
                // changes nothing, which ResolveReference needs: the base's encoded path and query
                // pass through here again.
                encode = !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]));
                break;
            default:
                break;
        }
        if (encode) {
            out += '%';
            out += HexDigits[byte >> 4];
            out += HexDigits[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

[[noreturn]] void Fail(std::string_view text, const std::string& why) {
    throw InvalidUrlError("The address '" + std::string(text) +
                          "' is not a valid absolute URL: " + why + ".");
}

void ParseAuthority(std::string_view text, const std::string& authority, Url& url) {
    if (authority.find('@') != std::string::npos) {
        Fail(text, "user information in the address is not supported");
    }
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            Fail(text, "the IPv6 address has no closing bracket");
        }
        // The brackets stay part of the host so that Authority can append ":port" unambiguously;
        // HostName removes them.
        host = authority.substr(0, close + 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                Fail(text, "unexpected characters after the IPv6 address");
            }
            port = rest.substr(1);
        }
        std::string inner = host.substr(1, host.size() - 2);
        if (inner.empty() || inner.find(':') == std::string::npos) {
            Fail(text, "the IPv6 address is not valid");
        }
        // Only hex digits, colons and dots are let through, so a zone such as "%eth0" is refused.
        for (char c : inner) {
            if (!IsHex(c) && c != ':' && c != '.') {
                Fail(text, "the IPv6 address is not valid");
            }
        }
    } else {
        // Without a colon, rfind gives npos and substr takes the whole authority. With several, as
        // in "a:b:80", the host "a:b" fails the character test below.
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
        for (char c : host) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                Fail(text, "host names outside ASCII are not supported");
            }
            if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') {
                Fail(text, "the host name holds the character '" + std::string(1, c) + "'");
            }
        }
    }
    if (host.empty()) {
        Fail(text, "it has no host");
    }
    url.host = Text::AsciiLowerCopy(host);
    url.port = url.DefaultPort();
    if (!port.empty()) {
        // Five digits at most keep the int below from overflowing; leading zeros count, so "00080"
        // is 80 but "000080" is refused.
        if (port.size() > 5) {
            Fail(text, "the port is out of range");
        }
        int value = 0;
        for (char c : port) {
            if (!IsDigit(c)) {
                Fail(text, "the port is not a number");
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            Fail(text, "the port is out of range");
        }
        url.port = value;
    }
}

// Cuts blanks and control characters from both ends only. The cast matters where char is signed:
// bytes from 0x80 up would otherwise be negative and be trimmed too.
std::string_view TrimControls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    return text;
}

Url FromComponents(std::string_view text, const Components& parts) {
    if (!parts.scheme) {
        Fail(text, "it is not absolute (no scheme)");
    }
    Url url;
    url.scheme = Text::AsciiLowerCopy(*parts.scheme);
    if (url.scheme != "http" && url.scheme != "https") {
        Fail(text, "the scheme '" + url.scheme + "' is not supported; use http or https");
    }
    if (!parts.authority) {
        Fail(text, "it has no host");
    }
    ParseAuthority(text, *parts.authority, url);
    url.path = EncodeTargetPart(RemoveDotSegments(parts.path));
    if (url.path.empty() || url.path[0] != '/') {
        url.path.insert(url.path.begin(), '/');
    }
    if (parts.query) {
        // The flag keeps an empty query apart from none, so Target writes "/a?" for the one and
        // "/a" for the other.
        url.hasQuery = true;
        url.query = EncodeTargetPart(*parts.query);
    }
    return url;
}

std::string Recompose(const Components& parts) {
    std::string text;
    if (parts.scheme) {
        text += *parts.scheme + ":";
    }
    if (parts.authority) {
        text += "//" + *parts.authority;
    }
    text += parts.path;
    if (parts.query) {
        text += "?" + *parts.query;
    }
    return text;
}

}  // namespace

std::string Url::HostName() const {
    if (host.size() >= 2 && host.front() == '[') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string Url::Authority() const {
    // The default port is left out, so an address that spells it out and one that omits it give
    // the same text.
    return port == DefaultPort() ? host : host + ":" + std::to_string(port);
}

std::string Url::Target() const {
    return hasQuery ? path + "?" + query : path;
}

std::string Url::ToString() const {
    return scheme + "://" + Authority() + Target();
}

Url ParseAbsoluteUrl(std::string_view text) {
    std::string_view trimmed = TrimControls(text);
    return FromComponents(text, Split(trimmed));
}

Url ParseBaseUrl(std::string_view text) {
    std::string_view trimmed = TrimControls(text);
    Components parts = Split(trimmed);
    auto refuse = [&](const std::string& why) {
        throw InvalidUrlError("The address '" + std::string(text) +
                              "' cannot serve as a base address: " + why + ".");
    };
    // Comes before the other checks because their messages quote the address in full.
    if (parts.authority && parts.authority->find('@') != std::string::npos) {
        // Whatever precedes the '@' may be a password: it is not repeated.
        throw InvalidUrlError(
            "The address cannot serve as a base address: it holds user information (a name "
            "before '@'), which is not supported.");
    }
    // Split drops the fragment without a trace, so it has to be looked for in the text itself.
    if (trimmed.find('#') != std::string_view::npos) {
        refuse("it has a fragment (from '#')");
    }
    if (parts.query) {
        refuse("it has a query (from '?')");
    }
    return FromComponents(text, parts);
}

Url ResolveReference(const Url& base, std::string_view reference) {
    Components ref = Split(TrimControls(reference));
    Components target;
    if (ref.scheme) {
        // A reference with a scheme takes nothing from the base: "http:c" has no authority and is
        // refused, not completed with the base's host.
        target.scheme = ref.scheme;
        target.authority = ref.authority;
        target.path = RemoveDotSegments(ref.path);
        target.query = ref.query;
    } else {
        target.scheme = base.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = RemoveDotSegments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.Authority();
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query;
                // The base's query is inherited only when the reference has neither path nor
                // query; a lone "?" is an empty query and replaces it.
                if (!ref.query && base.hasQuery) {
                    target.query = base.query;
                }
            } else {
                if (ref.path[0] == '/') {
                    target.path = RemoveDotSegments(ref.path);
                } else {
                    // The base path is kept up to its last slash: "/a/b" with "../c" merges to
                    // "/a/../c", which reduces to "/c".
                    std::size_t slash = base.path.rfind('/');
                    std::string merged = base.path.substr(0, slash + 1) + ref.path;
                    target.path = RemoveDotSegments(merged);
                }
                target.query = ref.query;
            }
        }
    }
    // The recomposed text is not parsed again; it only lets an error message show the resolved
    // address.
    std::string text = Recompose(target);
    return FromComponents(text, target);
}

}  // namespace Http
