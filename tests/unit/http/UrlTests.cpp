/*
 * The tests pin down how text becomes an Http::Url and how a reference is resolved against a base.
 * Accepted input is compared through ToString, the normalised form, and refused input must throw
 * InvalidUrlError. ResolveReference is given a base that ParseAbsoluteUrl has parsed, so its tests
 * rely on parsing being right.
 */
#include <gtest/gtest.h>

#include "http/Errors.h"
#include "http/Url.h"

namespace {

struct ParseCase {
    const char* input;
    const char* normalised;
    int port;
};

TEST(ParseAbsoluteUrl, NormalisesWhatItAccepts) {
    // Scheme and host are lowered, but the path keeps its case. Dot segments are resolved
    // (/a/./b/../c becomes /a/c) and the fragment is dropped, while an empty query keeps its
    // question mark. An existing escape such as %3f stays as written; a lone % becomes %25.
    const ParseCase cases[] = {
        {"https://api.example.net/api/Dns", "https://api.example.net/api/Dns", 443},
        {"HTTPS://API.Example.NET:443/a/./b/../c?q=1#frag", "https://api.example.net/a/c?q=1", 443},
        {"http://h:8080", "http://h:8080/", 8080},
        {"http://h?x", "http://h/?x", 80},
        {"https://h/a?", "https://h/a?", 443},
        {"https://127.0.0.1:5001/api/Dns/current-ip", "https://127.0.0.1:5001/api/Dns/current-ip",
         5001},
        {"https://[::1]:8443/x", "https://[::1]:8443/x", 8443},
        {"https://[FE80::1]/", "https://[fe80::1]/", 443},
        {"  https://h/padded \t", "https://h/padded", 443},
        {"https://h/a b", "https://h/a%20b", 443},
        {"https://h/\xC3\xA9t\xC3\xA9", "https://h/%C3%A9t%C3%A9", 443},
        {"https://h/100%", "https://h/100%25", 443},
        {"https://h/a%2Fb%3fc", "https://h/a%2Fb%3fc", 443},
        {"https://h/q?a=\"x\"&b={1}", "https://h/q?a=%22x%22&b=%7B1%7D", 443},
        {"https://h/../../x", "https://h/x", 443},
        {"https://h_under.example/", "https://h_under.example/", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Http::Url url = Http::ParseAbsoluteUrl(c.input);
        EXPECT_EQ(url.ToString(), c.normalised);
        // Checked apart from the text because ToString omits the default ports 80 and 443.
        EXPECT_EQ(url.port, c.port);
    }
}

TEST(ParseAbsoluteUrl, SplitsHostPortAndTarget) {
    Http::Url url = Http::ParseAbsoluteUrl("https://[::1]:8443/p/q?r=s");
    // host keeps the brackets of an IPv6 literal, as Authority needs them before the port;
    // HostName gives the bare address.
    EXPECT_EQ(url.host, "[::1]");
    EXPECT_EQ(url.HostName(), "::1");
    EXPECT_EQ(url.Authority(), "[::1]:8443");
    EXPECT_EQ(url.Target(), "/p/q?r=s");
    EXPECT_TRUE(url.IsHttps());
}

TEST(ParseAbsoluteUrl, RefusesWhatIsNotAnAbsoluteHttpUrl) {
    // Ports 0 and 65536 lie just outside the accepted range. User information is refused rather
    // than stripped, and a host with non-ASCII bytes is refused rather than encoded as a path
    // would be.
    const char* cases[] = {
        "",
        "/api/Dns",
        "api/Dns",
        "localhost:5000/api",  // "localhost" would be the scheme
        "ftp://h/",
        "file:///etc/passwd",
        "https://",
        "https:/h/x",
        "https://:80/",
        "https://user:secret@h/",
        "https://h:0/",
        "https://h:65536/",
        "https://h:12a/",
        "https://ex ample/",
        "https://h\xC3\xA9/",
        "https://[::1/",
        "https://[zz]/",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        EXPECT_THROW(Http::ParseAbsoluteUrl(input), Http::InvalidUrlError);
    }
}

TEST(ParseAbsoluteUrl, ErrorNamesTheAddressAndTheReason) {
    try {
        Http::ParseAbsoluteUrl("/api/Dns");
        // The test above expects InvalidUrlError for the same input, so this catch also shows that
        // a handler for HttpRequestError receives it.
        FAIL();
    } catch (const Http::HttpRequestError& e) {
        EXPECT_STREQ(e.what(),
                     "The address '/api/Dns' is not a valid absolute URL: it is not "
                     "absolute (no scheme).");
    }
}

// The examples of RFC 3986, section 5.4, less the fragments (which never go on the wire).
TEST(ResolveReference, FollowsRfc3986) {
    const Http::Url base = Http::ParseAbsoluteUrl("http://a/b/c/d;p?q");
    // The last segment of the base, "d;p", is replaced, so "g" gives /b/c/g, while "?y" keeps it
    // and "" keeps the query as well. Surplus ".." stops at the root. A segment includes its
    // parameters, so in "g;x=1/../y" the whole "g;x=1" goes. Dots inside a query are left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"https://other:8443/x", "https://other:8443/x"},
        {"HTTP://A/B", "http://a/B"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(Http::ResolveReference(base, reference).ToString(), expected);
    }
}

TEST(ResolveReference, RefusesTargetsThatAreNotHttp) {
    const Http::Url base = Http::ParseAbsoluteUrl("http://a/b/c/d;p?q");
    // "http:g" is refused even though its scheme equals that of the base: a reference with a
    // scheme must be a full URL. "//" fails because its host is empty.
    for (const char* reference : {"g:h", "http:g", "mailto:x@y", "//", "https://[bad/"}) {
        SCOPED_TRACE(reference);
        EXPECT_THROW(Http::ResolveReference(base, reference), Http::InvalidUrlError);
    }
}

}  // namespace
