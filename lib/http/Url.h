#pragma once

#include <string>
#include <string_view>

namespace Http {

// An absolute http or https URL, normalised: scheme and host in lower case, the port always
// known, dot segments removed, characters that may not appear in a request target
// percent-encoded, no fragment.
struct Url {
    std::string scheme;      // "http" or "https"
    std::string host;        // lower case; an IPv6 address keeps its brackets
    int port = 0;            // the explicit port, or the scheme's default
    std::string path = "/";  // starts with '/'
    std::string query;       // without the '?'
    bool hasQuery = false;   // "/a?" keeps its empty query

    bool IsHttps() const noexcept { return scheme == "https"; }
    int DefaultPort() const noexcept { return IsHttps() ? 443 : 80; }
    // The host as a name or address, without the brackets of an IPv6 address.
    std::string HostName() const;
    // The host, and ":port" when the port is not the scheme's default.
    std::string Authority() const;
    // The request target: path and query.
    std::string Target() const;
    std::string ToString() const;
};

// Parses an absolute http or https URL; throws InvalidUrlError with a clear message otherwise.
Url ParseAbsoluteUrl(std::string_view text);

// Parses an absolute http or https URL that request paths are appended to: it may have a path,
// which then is a prefix, but no user information, no query and no fragment, since those would
// swallow or hide what is appended. Throws InvalidUrlError saying what is wrong; the message
// does not repeat an address that holds user information.
Url ParseBaseUrl(std::string_view text);

// Resolves a reference (a redirect's location) against a base URL by the rules of RFC 3986;
// throws InvalidUrlError when the result is not an absolute http or https URL.
Url ResolveReference(const Url& base, std::string_view reference);

}  // namespace Http
