#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Url.h"

namespace Http {

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy choice that the environment makes:
// - HTTP_PROXY for http URLs (not used when GATEWAY_INTERFACE is set, since a CGI host puts a
//   request's "Proxy" header there), HTTPS_PROXY for https URLs, ALL_PROXY standing in for
//   whichever of the two is missing;
// - NO_PROXY: comma-separated hosts that go direct. "*" bypasses everything; "example.com" and
//   ".example.com" match that domain and its subdomains; "host:port" only that port; names
//   compare case-insensitively. An entry that cannot be understood (a port that is no number from
//   1 to 65535, an unclosed bracket, no host at all) is skipped; address ranges (CIDR) are not
//   understood either and simply never match.
// Each name is also accepted in lower case (http_proxy, ...); the upper-case spelling is looked
// at first. A lower-case http_proxy cannot come from a CGI host and is honoured even then. An
// empty value, or one that is not a usable proxy address, counts as not set.
class EnvironmentProxy {
public:
    // Nullopt when the environment names a proxy for neither scheme.
    static std::optional<EnvironmentProxy> FromEnvironment(const EnvironmentLookup& lookup);

    // The proxy for a request to `url` ("http://host:port", "socks5://host:port", ...), or
    // nullopt to connect directly.
    std::optional<std::string> ProxyFor(const Url& url) const;

    const std::optional<std::string>& HttpProxy() const { return httpProxy_; }
    const std::optional<std::string>& HttpsProxy() const { return httpsProxy_; }

    // "proxy:3128" -> "http://proxy:3128"; nullopt when the value is not a proxy address.
    static std::optional<std::string> NormalizeProxyAddress(std::string_view value);

private:
    struct Bypass {
        std::string host;  // lower case, no leading dot; IPv6 without brackets
        int port = 0;      // 0: any port
    };

    // Nullopt for an entry that names no host or port that could ever match.
    static std::optional<Bypass> ParseBypass(std::string_view entry);
    bool Bypasses(const Url& url) const;

    std::optional<std::string> httpProxy_;
    std::optional<std::string> httpsProxy_;
    std::vector<Bypass> bypass_;
    bool bypassAll_ = false;
};

}  // namespace Http
