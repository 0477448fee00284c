/*
 * Turns the proxy variables of an environment into a choice of proxy for a URL. FromEnvironment
 * reads the variables through the given lookup, brings each address into one form with scheme and
 * port written out, and parses the NO_PROXY list into hosts with optional ports; ProxyFor then
 * answers from these values without reading the environment again. An unusable address or list
 * entry is ignored without an error. Host names are lower-cased on both sides, which the plain
 * string comparisons in Bypasses depend on.
 */
#include "http/EnvironmentProxy.h"

#include <algorithm>

#include "text/Ascii.h"

namespace Http {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    return text;
}

// The upper-case name is tried first, then the lower-case one. A blank value counts as unset, so
// it does not hide the other spelling.
std::optional<std::string> Variable(const EnvironmentLookup& lookup, const std::string& upper,
                                    bool upperAllowed = true) {
    if (upperAllowed) {
        if (auto value = lookup(upper); value && !Trim(*value).empty()) {
            return std::string(Trim(*value));
        }
    }
    if (auto value = lookup(Text::AsciiLowerCopy(upper)); value && !Trim(*value).empty()) {
        return std::string(Trim(*value));
    }
    return std::nullopt;
}

std::optional<std::string> ProxyVariable(const EnvironmentLookup& lookup, const std::string& upper,
                                         bool upperAllowed = true) {
    if (auto value = Variable(lookup, upper, upperAllowed)) {
        // An upper-case value that cannot be used gives nullopt, and the lower-case name is not
        // tried after it; FromEnvironment may still fall back to ALL_PROXY.
        return EnvironmentProxy::NormalizeProxyAddress(*value);
    }
    return std::nullopt;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// A value without a scheme counts as http: Proxy:3128 keeps its port and gets a lower-case host,
// while an https address without a port gets 443. An unknown scheme gives nullopt.
std::optional<std::string> EnvironmentProxy::NormalizeProxyAddress(std::string_view value) {
    std::string_view text = Trim(value);
    std::string scheme = "http";
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = Text::AsciiLowerCopy(text.substr(0, sep));
        text.remove_prefix(sep + 3);
    }
    int defaultPort = 0;
    if (scheme == "http") {
        defaultPort = 80;
    } else if (scheme == "https") {
        defaultPort = 443;
    } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
               scheme == "socks5h") {
        defaultPort = 1080;
    } else {
        return std::nullopt;
    }
    // Cut before the search for the @, so that one in a path is not taken as the end of the user
    // info.
    text = text.substr(0, text.find_first_of("/?#"));
    std::string userInfo;
    if (auto at = text.rfind('@'); at != std::string_view::npos) {
        userInfo = std::string(text.substr(0, at + 1));
        text.remove_prefix(at + 1);
    }
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // Colons inside the brackets belong to the address: [::1]:8080 gives host [::1] and port
        // 8080.
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || (!port.empty() && !AllDigits(port))) {
        return std::nullopt;
    }
    std::string portText = port.empty() ? std::to_string(defaultPort) : std::string(port);
    return scheme + "://" + userInfo + Text::AsciiLowerCopy(host) + ":" + portText;
}

std::optional<EnvironmentProxy::Bypass> EnvironmentProxy::ParseBypass(std::string_view entry) {
    Bypass bypass;
    std::string_view host = entry;
    std::string_view port;
    bool hasPort = false;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view rest = host.substr(close + 1);
        // The brackets are dropped: in [::1]:443 close is 4, so three characters from index 1 give
        // ::1.
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            hasPort = true;
            port = rest.substr(1);
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // One colon: host and port. More are an IPv6 address without brackets.
        auto colon = host.find(':');
        hasPort = true;
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (hasPort) {
        // Five digits at most keep the sum within int before the range is tested.
        if (!AllDigits(port) || port.size() > 5) {
            return std::nullopt;
        }
        int number = 0;
        for (char c : port) {
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) {
            return std::nullopt;
        }
        bypass.port = number;
    }
    // *.example.com, .example.com and example.com all end up as example.com, so each form covers
    // the host itself and its subdomains.
    if (host.substr(0, 2) == "*.") {
        host.remove_prefix(2);
    } else if (!host.empty() && host.front() == '.') {
        host.remove_prefix(1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    bypass.host = std::string(host);
    return bypass;
}

std::optional<EnvironmentProxy> EnvironmentProxy::FromEnvironment(const EnvironmentLookup& lookup) {
    EnvironmentProxy proxy;
    bool cgi = lookup("GATEWAY_INTERFACE").has_value();
    // Under CGI the server passes a request header named Proxy on as HTTP_PROXY, so that name may
    // not hold a setting of this machine and only http_proxy is read.
    proxy.httpProxy_ = ProxyVariable(lookup, "HTTP_PROXY", !cgi);
    proxy.httpsProxy_ = ProxyVariable(lookup, "HTTPS_PROXY");
    if (!proxy.httpProxy_ || !proxy.httpsProxy_) {
        auto all = ProxyVariable(lookup, "ALL_PROXY");
        if (!proxy.httpProxy_) {
            proxy.httpProxy_ = all;
        }
        if (!proxy.httpsProxy_) {
            proxy.httpsProxy_ = all;
        }
    }
    if (!proxy.httpProxy_ && !proxy.httpsProxy_) {
        return std::nullopt;
    }
    std::string list = Variable(lookup, "NO_PROXY").value_or("");
    std::size_t pos = 0;
    // An empty list still makes one pass with an empty entry, which ParseBypass refuses; pos is
    // then size + 1 and ends the loop.
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        std::string entry =
            Text::AsciiLowerCopy(Trim(std::string_view(list).substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry == "*") {
            proxy.bypassAll_ = true;
        } else if (auto bypass = ParseBypass(entry)) {
            proxy.bypass_.push_back(std::move(*bypass));
        }
    }
    return proxy;
}

bool EnvironmentProxy::Bypasses(const Url& url) const {
    if (bypassAll_) {
        return true;
    }
    std::string host = Text::AsciiLowerCopy(url.HostName());
    for (const auto& entry : bypass_) {
        // Port 0 stands for any port; ParseBypass refuses a written 0, so the two cannot be
        // confused.
        if (entry.port != 0 && entry.port != url.port) {
            continue;
        }
        if (host == entry.host) {
            return true;
        }
        if (host.size() > entry.host.size() &&
            host.compare(host.size() - entry.host.size(), entry.host.size(), entry.host) == 0 &&
            host[host.size() - entry.host.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> EnvironmentProxy::ProxyFor(const Url& url) const {
    const auto& proxy = url.IsHttps() ? httpsProxy_ : httpProxy_;
    if (!proxy || Bypasses(url)) {
        return std::nullopt;
    }
    return proxy;
}

}  // namespace Http
