/*
 * Checks which proxy a URL gets from a given set of environment variables. Each case holds its
 * variables in a map; LookupIn turns that map into the lookup function that FromEnvironment reads,
 * and ProxyFor reduces the outcome to one string to compare. The process's own variables play no
 * part in this lookup, so a case depends on its own row alone.
 */
#include <gtest/gtest.h>

#include <map>

#include "http/EnvironmentProxy.h"

namespace {

using Environment = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so it stays valid after a temporary map passed in is
// gone. A missing name gives nullopt while a variable set to nothing gives an empty string, so the
// cases can present both.
Http::EnvironmentLookup LookupIn(const Environment& environment) {
    return [environment](const std::string& name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Keeps two outcomes apart: an environment without any usable proxy, and a proxy that does not
// serve this URL. HTTPS_PROXY=s:2 with an http URL gives "direct", while an ftp address alone in
// HTTPS_PROXY gives the marker text.
std::string ProxyFor(const Environment& environment, const char* url) {
    auto proxy = Http::EnvironmentProxy::FromEnvironment(LookupIn(environment));
    if (!proxy) {
        return "(no environment proxy)";
    }
    return proxy->ProxyFor(Http::ParseAbsoluteUrl(url)).value_or("direct");
}

struct ChoiceCase {
    Environment environment;
    const char* url;
    const char* expected;
};

TEST(EnvironmentProxy, ChoosesByScheme) {
    // The variable for the URL's own scheme wins over ALL_PROXY: with a:3 in ALL_PROXY and s:2 in
    // HTTPS_PROXY, an https URL gets s:2 and an http URL falls back to a:3. A value without a
    // scheme is taken as http, and a missing port becomes 80 for http and 1080 for socks5.
    const ChoiceCase cases[] = {
        {{}, "https://h/", "(no environment proxy)"},
        {{{"HTTP_PROXY", "p:1"}}, "http://h/", "http://p:1"},
        {{{"HTTP_PROXY", "p:1"}}, "https://h/", "direct"},
        {{{"HTTPS_PROXY", "s:2"}}, "https://h/", "http://s:2"},
        {{{"HTTPS_PROXY", "s:2"}}, "http://h/", "direct"},
        {{{"ALL_PROXY", "a:3"}}, "https://h/", "http://a:3"},
        {{{"ALL_PROXY", "a:3"}}, "http://h/", "http://a:3"},
        {{{"ALL_PROXY", "a:3"}, {"HTTPS_PROXY", "s:2"}}, "https://h/", "http://s:2"},
        {{{"ALL_PROXY", "a:3"}, {"HTTPS_PROXY", "s:2"}}, "http://h/", "http://a:3"},
        // a CGI host puts the request's Proxy header into HTTP_PROXY
        {{{"HTTP_PROXY", "p:1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}},
         "http://h/",
         "(no environment proxy)"},
        {{{"HTTP_PROXY", "p:1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}, {"ALL_PROXY", "a:3"}},
         "http://h/",
         "http://a:3"},
        {{{"http_proxy", "lower:1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}},
         "http://h/",
         "http://lower:1"},
        // both spellings, upper case first
        {{{"https_proxy", "lower:2"}}, "https://h/", "http://lower:2"},
        {{{"https_proxy", "lower:2"}, {"HTTPS_PROXY", "upper:2"}}, "https://h/", "http://upper:2"},
        {{{"all_proxy", "lower:3"}}, "https://h/", "http://lower:3"},
        // empty and unusable values count as not set
        {{{"HTTPS_PROXY", ""}, {"ALL_PROXY", "a:3"}}, "https://h/", "http://a:3"},
        {{{"HTTPS_PROXY", "ftp://x:21"}}, "https://h/", "(no environment proxy)"},
        {{{"HTTPS_PROXY", "http://:8080"}}, "https://h/", "(no environment proxy)"},
        // the address forms
        {{{"HTTPS_PROXY", "http://Proxy.Example:3128/"}},
         "https://h/",
         "http://proxy.example:3128"},
        {{{"HTTPS_PROXY", "proxy.example"}}, "https://h/", "http://proxy.example:80"},
        {{{"HTTPS_PROXY", "socks5://s"}}, "https://h/", "socks5://s:1080"},
        {{{"HTTPS_PROXY", "http://user:pw@p:8080"}}, "https://h/", "http://user:pw@p:8080"},
        {{{"HTTPS_PROXY", "[::1]:3128"}}, "https://h/", "http://[::1]:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ProxyFor(c.environment, c.url), c.expected);
    }
}

TEST(EnvironmentProxy, NoProxyListsHostsThatGoDirect) {
    // A plain name covers itself and its subdomains, and so does one with a leading dot. An entry
    // with a port covers that port only, and an IPv6 address matches with or without brackets.
    const std::pair<const char*, const char*> cases[] = {
        // NO_PROXY, URL; expected below: direct when listed
        {"*", "https://anything.test/"},
        {"api.test", "https://api.test/"},
        {"api.test", "https://sub.api.test/"},
        {".api.test", "https://sub.api.test/"},
        {".api.test", "https://api.test/"},
        {"*.api.test", "https://deep.sub.api.test/"},
        {"API.Test", "https://api.test/"},
        {"other.test, api.test", "https://api.test/"},
        {"api.test:8443", "https://api.test:8443/"},
        {"127.0.0.1", "https://127.0.0.1:5001/"},
        {"[::1]", "https://[::1]:5001/"},
        {"::1", "https://[::1]/"},
        {"[::1]:5001", "https://[::1]:5001/"},
    };
    for (const auto& [noProxy, url] : cases) {
        SCOPED_TRACE(std::string(noProxy) + " | " + url);
        // The proxy is set for https and each URL here is https, so "direct" can only come from
        // the NO_PROXY entry.
        EXPECT_EQ(ProxyFor({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", noProxy}}, url), "direct");
    }
    // Near misses: a name matches only at a dot, so api.test leaves otherapi.test alone, and an
    // entry for port 8443 does not cover the default port 443.
    const std::pair<const char*, const char*> notBypassed[] = {
        {"api.test", "https://otherapi.test/"},
        {"api.test", "https://api.test.example/"},
        {"api.test:8443", "https://api.test/"},
        {"127.0.0.1", "https://127.0.0.2/"},
        {"", "https://api.test/"},
        {" , ", "https://api.test/"},
    };
    for (const auto& [noProxy, url] : notBypassed) {
        SCOPED_TRACE(std::string(noProxy) + " | " + url);
        EXPECT_EQ(ProxyFor({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", noProxy}}, url), "http://p:1");
    }
    EXPECT_EQ(ProxyFor({{"HTTPS_PROXY", "p:1"}, {"no_proxy", "api.test"}}, "https://api.test/"),
              "direct");
}

// Entries that cannot be understood are skipped; the rest of the list still counts.
TEST(EnvironmentProxy, OddNoProxyEntriesAreSkipped) {
    // 65536 is one above the highest port, and the generated entries are 10000 characters long.
    const std::string odd[] = {
        "[::1]:99999999999",
        "localhost:99999999999",
        "[::1]:65536",
        "api.test:0",
        "[::1]:",
        "api.test:",
        "api.test:80x",
        "[::1]x",
        "[]",
        "[]:80",
        "[::1",
        "[",
        ":80",
        "*.",
        ".",
        "   ",
        "\t",
        std::string(10000, 'a'),
        "a:" + std::string(9998, '9'),
        "[" + std::string(9999, ':'),
        "[" + std::string(9998, '1') + "]",
    };
    for (const auto& entry : odd) {
        SCOPED_TRACE(entry.substr(0, 40));
        // With the odd entry in front, a parser that gave up there would miss localhost; with it
        // behind, one that dropped the whole list would.
        for (const std::string& list : {"localhost," + entry, entry + ",localhost"}) {
            Environment environment{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", list}};
            EXPECT_EQ(ProxyFor(environment, "https://localhost:5001/"), "direct");
            // The odd entry must not match by its readable part either: "api.test:0" does not
            // exempt api.test, nor "[::1]x" the address ::1.
            EXPECT_EQ(ProxyFor(environment, "https://api.test/"), "http://p:1");
            EXPECT_EQ(ProxyFor(environment, "https://[::1]:5001/"), "http://p:1");
        }
    }
}

}  // namespace
