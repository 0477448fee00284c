/*
 * Checks which cookies the store accepts, which addresses get them back, in what order they are
 * listed, and when they expire or are pushed out. Store takes the address that set a cookie
 * together with the Set-Cookie text, and CookieHeaderFor builds the header text for a later
 * address; an empty text means that nothing matches. Tests about expiry use a fixture whose clock
 * is a plain variable, so they move time forward without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "http/CookieStore.h"

namespace {

using namespace std::chrono_literals;
using Http::CookieStore;
using Http::ParseAbsoluteUrl;

// One cookie set on one address and one later request. An empty expected text means that the
// cookie was refused or does not match.
struct MatchCase {
    const char* setOn;
    const char* setCookie;
    const char* requestTo;
    const char* expected;
};

TEST(CookieStore, SendsCookiesOnlyToMatchingAddresses) {
    // A Path matches whole segments: /api covers /api/Dns but not /apix. Without a usable Path,
    // the default is the setting address up to its last slash, so /a/b/c gives /a/b and /a gives
    // the root. A Domain that is foreign, a bare top-level name or part of an IP address causes
    // the cookie to be refused, while an empty one leaves it host-only. The name ends at the first
    // equals sign, so "a=b=c" has the value "b=c".
    const MatchCase cases[] = {
        // host-only cookies
        {"https://api.test/login", "a=1", "https://api.test/other", "a=1"},
        {"https://api.test/", "a=1", "https://sub.api.test/", ""},
        {"https://api.test/", "a=1", "https://other.test/", ""},
        {"https://api.test:8443/", "a=1", "https://api.test:9443/", "a=1"},  // ports do not isolate
        {"https://API.test/", "a=1", "https://api.TEST/", "a=1"},
        // Domain attribute
        {"https://www.api.test/", "a=1; Domain=api.test", "https://api.test/", "a=1"},
        {"https://www.api.test/", "a=1; Domain=.API.test", "https://x.y.api.test/", "a=1"},
        {"https://www.api.test/", "a=1; Domain=api.test", "https://otherapi.test/", ""},
        {"https://api.test/", "a=1; Domain=other.test", "https://other.test/", ""},
        {"https://api.test/", "a=1; Domain=test", "https://x.test/", ""},
        {"https://api.test/", "a=1; Domain=", "https://sub.api.test/", ""},
        {"https://127.0.0.1/", "a=1; Domain=0.0.1", "https://127.0.0.1/", ""},
        {"https://127.0.0.1/", "a=1; Domain=127.0.0.1", "https://127.0.0.1/x", "a=1"},
        // Path attribute and the default path
        {"https://h/", "a=1; Path=/api", "https://h/api", "a=1"},
        {"https://h/", "a=1; Path=/api", "https://h/api/Dns", "a=1"},
        {"https://h/", "a=1; Path=/api", "https://h/apix", ""},
        {"https://h/", "a=1; Path=/api/", "https://h/api", ""},
        {"https://h/", "a=1; Path=/api", "https://h/", ""},
        {"https://h/a/b/c", "a=1", "https://h/a/b/d", "a=1"},
        {"https://h/a/b/c", "a=1", "https://h/a", ""},
        {"https://h/a", "a=1", "https://h/", "a=1"},
        {"https://h/a/b", "a=1; Path=relative", "https://h/a/x", "a=1"},
        // Secure
        {"https://h/", "a=1; Secure", "http://h/", ""},
        {"https://h/", "a=1; Secure", "https://h/", "a=1"},
        {"http://h/", "a=1", "https://h/", "a=1"},
        // values and malformed ones
        {"https://h/", " a = x y ; HttpOnly", "https://h/", "a=x y"},
        {"https://h/", "a=", "https://h/", "a="},
        {"https://h/", "a=b=c", "https://h/", "a=b=c"},
        {"https://h/", "novalue", "https://h/", ""},
        {"https://h/", "=abc", "https://h/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setOn) + " | " + c.setCookie + " | " + c.requestTo);
        // A new store for each row, since many rows use the same cookie name and would affect each
        // other.
        CookieStore store;
        store.Store(ParseAbsoluteUrl(c.setOn), c.setCookie);
        EXPECT_EQ(store.CookieHeaderFor(ParseAbsoluteUrl(c.requestTo)), c.expected);
    }
}

class CookieClock : public testing::Test {
protected:
    // Noon UTC on 1 June 2024, the day that the Expires dates in the tests below are measured
    // against.
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days(std::chrono::year(2024) / 6 / 1) + 12h;
    // Reads the member at each call, so a test moves the store's time just by changing now.
    CookieStore store{[this] { return now; }};
    Http::Url url = ParseAbsoluteUrl("https://api.test/");
};

TEST_F(CookieClock, MaxAgeAndExpiresEndACookie) {
    store.Store(url, "short=1; Max-Age=60");
    store.Store(url, "dated=1; Expires=Sat, 01 Jun 2024 12:00:30 GMT");
    store.Store(url, "session=1");
    EXPECT_EQ(store.CookieHeaderFor(url), "short=1; dated=1; session=1");
    // 12:00:31 is one second past the Expires date, while the cookie with Max-Age=60 has 29
    // seconds left.
    now += 31s;
    EXPECT_EQ(store.CookieHeaderFor(url), "short=1; session=1");
    // 61 seconds have passed in all, so Max-Age=60 is over too. The cookie with neither attribute
    // has no end date and stays.
    now += 30s;
    EXPECT_EQ(store.CookieHeaderFor(url), "session=1");
    EXPECT_EQ(store.Count(), 1u);
}

TEST_F(CookieClock, MaxAgeWinsOverExpires) {
    // This Expires date is an hour before the fixture's noon and would end the cookie at once.
    // Both orders are tried, so the result cannot depend on which attribute is read last.
    store.Store(url, "a=1; Expires=Sat, 01 Jun 2024 11:00:00 GMT; Max-Age=100");
    store.Store(url, "b=1; Max-Age=100; Expires=Sat, 01 Jun 2024 11:00:00 GMT");
    EXPECT_EQ(store.CookieHeaderFor(url), "a=1; b=1");
}

TEST_F(CookieClock, AnExpiredOrZeroAgeCookieRemovesTheStoredOne) {
    for (const char* removal : {"a=gone; Max-Age=0", "a=gone; Max-Age=-5",
                                "a=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}) {
        SCOPED_TRACE(removal);
        // Stored again for each form of removal, so that each one has a live cookie to remove.
        store.Store(url, "a=1");
        store.Store(url, removal);
        EXPECT_EQ(store.CookieHeaderFor(url), "");
    }
}

TEST_F(CookieClock, ANewValueReplacesTheOldButKeepsItsPlace) {
    store.Store(url, "first=1");
    store.Store(url, "second=2");
    store.Store(url, "first=updated");
    EXPECT_EQ(store.CookieHeaderFor(url), "first=updated; second=2");
    // Same name on another path is another cookie; longer paths go first.
    store.Store(url, "first=deep; Path=/api");
    // The longer path decides first. The two cookies on the root path then keep the order in which
    // they were first stored, and the update did not move the first one back.
    EXPECT_EQ(store.CookieHeaderFor(ParseAbsoluteUrl("https://api.test/api/x")),
              "first=deep; first=updated; second=2");
}

TEST(CookieStore, KeepsAtMostFiftyPerDomainDroppingTheOldest) {
    CookieStore store;
    Http::Url url = ParseAbsoluteUrl("https://api.test/");
    for (int i = 0; i < 60; ++i) {
        std::string cookie = "c";
        cookie += std::to_string(i);
        cookie += "=1";
        store.Store(url, cookie);
    }
    // Of c0 to c59, the ten oldest are dropped and c10 to c59 remain, which makes fifty.
    EXPECT_EQ(store.Count(), CookieStore::MaxCookiesPerDomain);
    std::string header = store.CookieHeaderFor(url);
    EXPECT_EQ(header.find("c9="), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this checks that c10 is
    // now the first cookie.
    EXPECT_EQ(header.rfind("c10=1", 0), 0u);
}

TEST(CookieStore, IgnoresOversizedCookies) {
    CookieStore store;
    Http::Url url = ParseAbsoluteUrl("https://api.test/");
    // The value alone has the full permitted length, so the name and the equals sign push the
    // cookie over it.
    store.Store(url, "big=" + std::string(CookieStore::MaxCookieBytes, 'x'));
    EXPECT_EQ(store.Count(), 0u);
}

TEST(CookieStore, TakesEverySetCookieOfAnAnswer) {
    CookieStore store;
    Http::Url url = ParseAbsoluteUrl("https://api.test/");
    // Header names are compared without regard to case, and headers other than Set-Cookie are
    // passed over.
    store.StoreFromAnswer(
        url, {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(store.CookieHeaderFor(url), "a=1; b=2");
}

TEST(CookieStore, ParsesCookieDates) {
    using std::chrono::sys_days;
    using std::chrono::year;
    // Covers the three classic HTTP date forms and a loose one with single-digit times. Two-digit
    // years are split between centuries: 94 becomes 1994 and 69 becomes 2069. The weekday is not
    // checked against the date, as 1 January 2069 is not a Thursday.
    const std::pair<const char*, std::chrono::system_clock::time_point> valid[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", sys_days(year(2015) / 10 / 21) + 7h + 28min},
        {"Sunday, 06-Nov-94 08:49:37 GMT", sys_days(year(1994) / 11 / 6) + 8h + 49min + 37s},
        {"Sun Nov  6 08:49:37 1994", sys_days(year(1994) / 11 / 6) + 8h + 49min + 37s},
        {"6 november 2030 1:2:3", sys_days(year(2030) / 11 / 6) + 1h + 2min + 3s},
        {"Thu, 01-Jan-69 00:00:00 GMT", sys_days(year(2069) / 1 / 1)},
    };
    for (const auto& [text, expected] : valid) {
        SCOPED_TRACE(text);
        auto parsed = CookieStore::ParseCookieDate(text);
        // Must stop the test on failure, because the value is dereferenced next.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, expected);
    }
    // Refused for an empty or dateless text, a day the month lacks, a missing time, an hour above
    // 23, an unknown month, and a year too far back.
    for (const char* text :
         {"", "not a date", "31 Feb 2015 00:00:00", "21 Oct 2015", "21 Oct 2015 25:00:00",
          "21 Foo 2015 07:28:00", "21 Oct 1500 07:28:00"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CookieStore::ParseCookieDate(text).has_value());
    }
}

}  // namespace
