/*
 * Keeps cookies in memory and builds the Cookie header from them. Store parses one Set-Cookie
 * value without the lock, works out its expiry, domain and path, and only then takes the mutex to
 * insert, replace or delete the entry. CookieHeaderFor filters the same vector by host, path and
 * Secure and sorts what is left. Expired cookies are dropped when a new one is inserted or the
 * store is read, as no timer runs. RemoveExpired and Evict take no lock themselves and rely on the
 * caller to hold it.
 */
#include "http/CookieStore.h"

#include <algorithm>
#include <array>
#include <limits>

#include "http/Response.h"
#include "text/Ascii.h"

namespace Http {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

bool IsIpAddress(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        return true;
    }
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// RFC 6265, 5.1.3.
bool DomainMatches(std::string_view host, std::string_view domain) {
    if (host == domain) {
        return true;
    }
    // The dot must stand right before the suffix. For a.example.com (13 characters) and
    // example.com (11) index 1 is the dot, so they match; in badexample.com index 2 is a d, so
    // they do not.
    return host.size() > domain.size() && !IsIpAddress(host) &&
           host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265, 5.1.4.
bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath == cookiePath) {
        return true;
    }
    if (requestPath.substr(0, cookiePath.size()) != cookiePath) {
        return false;
    }
    // The request path is longer than the cookie path here, as equal ones returned above, so the
    // index is in range. /docs covers /docs/a but not /docsets. The cookie path must not be empty;
    // the paths that Store sets start with a slash.
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// The directory of the request path, without its last slash: /a/b gives /a, and /a gives /.
std::string DefaultPath(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return "/";
    }
    std::size_t last = path.rfind('/');
    return last == 0 ? "/" : std::string(path.substr(0, last));
}

// The colon (0x3A) falls between the ranges, so 08:49:37 stays one token, while the hyphen is a
// delimiter and 06-Nov-94 becomes three.
bool IsDelimiter(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x2F) || (byte >= 0x3B && byte <= 0x40) ||
           (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
}

// Leading digits of a token: between min and max of them, followed by anything but a digit.
std::optional<int> LeadingNumber(std::string_view token, std::size_t min, std::size_t max,
                                 std::size_t* used = nullptr) {
    std::size_t count = 0;
    int value = 0;
    while (count < token.size() && token[count] >= '0' && token[count] <= '9') {
        // One digit too many refuses the whole token: 1994 is not taken as day 19 and stays free
        // for the year.
        if (count == max) {
            return std::nullopt;
        }
        value = value * 10 + (token[count] - '0');
        ++count;
    }
    if (count < min) {
        return std::nullopt;
    }
    if (used != nullptr) {
        *used = count;
    }
    return value;
}

}  // namespace

CookieStore::CookieStore(Clock clock) : clock_(std::move(clock)) {}

TimePoint CookieStore::Now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Each token fills the first open field it fits, tried in the order time, day, month, year; one
// that fits none is skipped. In Sun, 06 Nov 1994 08:49:37 GMT, Sun fits nothing, 06 is the day,
// Nov gives 11, 1994 is too long for a day and becomes the year, and GMT is left over.
std::optional<TimePoint> CookieStore::ParseCookieDate(std::string_view text) {
    std::optional<int> hour, minute, second, day, month, year;
    static constexpr std::array<std::string_view, 12> Months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsDelimiter(text[pos])) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < text.size() && !IsDelimiter(text[end])) {
            ++end;
        }
        std::string_view token = text.substr(pos, end - pos);
        pos = end;
        if (token.empty()) {
            continue;
        }
        if (!hour) {
            // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything
            std::size_t a = 0, b = 0, c = 0;
            auto h = LeadingNumber(token, 1, 2, &a);
            if (h && a < token.size() && token[a] == ':') {
                auto rest = token.substr(a + 1);
                auto m = LeadingNumber(rest, 1, 2, &b);
                if (m && b < rest.size() && rest[b] == ':') {
                    auto s = LeadingNumber(rest.substr(b + 1), 1, 2, &c);
                    if (s) {
                        hour = h;
                        minute = m;
                        second = s;
                        continue;
                    }
                }
            }
        }
        if (!day) {
            if (auto d = LeadingNumber(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            std::string prefix = Text::AsciiLowerCopy(token.substr(0, 3));
            auto found = std::find(Months.begin(), Months.end(), prefix);
            if (found != Months.end()) {
                month = static_cast<int>(found - Months.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = LeadingNumber(token, 2, 4)) {
                year = y;
                continue;
            }
        }
    }
    // Minute and second are set together with the hour, so testing the hour covers them.
    if (!hour || !day || !month || !year) {
        return std::nullopt;
    }
    int y = *year;
    // Two-digit years: 94 becomes 1994 and 37 becomes 2037. A three-digit year stays as it is and
    // fails the check below.
    if (y >= 70 && y <= 99) {
        y += 1900;
    } else if (y >= 0 && y <= 69) {
        y += 2000;
    }
    if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(y),
                                     std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

void CookieStore::StoreFromAnswer(const Url& url, const std::vector<Header>& headers) {
    for (const auto& header : headers) {
        if (EqualsIgnoreCase(header.name, "Set-Cookie")) {
            Store(url, header.value);
        }
    }
}

// RFC 6265, 5.2 and 5.3.
void CookieStore::Store(const Url& url, std::string_view setCookie) {
    // The limit counts the attributes too. A value over it changes nothing, so a cookie already
    // stored under that name stays.
    if (setCookie.size() > MaxCookieBytes) {
        return;
    }
    std::size_t semicolon = setCookie.find(';');
    std::string_view pair = setCookie.substr(0, semicolon);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    Cookie cookie;
    cookie.name = std::string(Text::TrimSpacesAndTabs(pair.substr(0, equals)));
    cookie.value = std::string(Text::TrimSpacesAndTabs(pair.substr(equals + 1)));
    if (cookie.name.empty()) {
        return;
    }
    auto now = Now();
    std::optional<TimePoint> maxAgeExpiry;
    std::optional<TimePoint> expiresExpiry;
    std::optional<std::string> domainAttribute;
    std::optional<std::string> pathAttribute;
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : setCookie.substr(semicolon + 1);
    while (!rest.empty()) {
        std::size_t next = rest.find(';');
        std::string_view attribute = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        std::size_t eq = attribute.find('=');
        std::string name = Text::AsciiLowerCopy(Text::TrimSpacesAndTabs(attribute.substr(0, eq)));
        std::string_view value = eq == std::string_view::npos
                                     ? std::string_view()
                                     : Text::TrimSpacesAndTabs(attribute.substr(eq + 1));
        if (name == "expires") {
            if (auto date = ParseCookieDate(value)) {
                expiresExpiry = date;
            }
        } else if (name == "max-age") {
            if (value.empty() || !(value[0] == '-' || (value[0] >= '0' && value[0] <= '9'))) {
                continue;
            }
            bool negative = value[0] == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            // Zero or less means delete: the earliest time point makes the cookie count as
            // expired.
            if (negative ||
                std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; })) {
                maxAgeExpiry = TimePoint::min();
            } else {
                // Cap at about 400 days, as current browsers do, which also keeps the sum in range.
                constexpr long long CapSeconds = 400LL * 24 * 3600;
                // More than nine digits go straight to the cap, since stoll would throw on a
                // number too large for it. The cap is 34560000 seconds, so 31536000 (365 days) is
                // kept and 999999999 is cut.
                long long seconds =
                    digits.size() > 9 ? CapSeconds : std::stoll(std::string(digits));
                maxAgeExpiry = now + std::chrono::seconds(std::min(seconds, CapSeconds));
            }
        } else if (name == "domain") {
            if (value.empty()) {
                continue;
            }
            if (value.front() == '.') {
                value.remove_prefix(1);
            }
            domainAttribute = Text::AsciiLowerCopy(value);
        } else if (name == "path") {
            if (value.empty() || value.front() != '/') {
                pathAttribute.reset();
            } else {
                pathAttribute = std::string(value);
            }
        } else if (name == "secure") {
            cookie.secure = true;
        }
    }
    // Max-Age wins over Expires, whichever comes first in the header. With neither, the cookie has
    // no expiry and RemoveExpired leaves it alone.
    if (maxAgeExpiry) {
        cookie.expires = maxAgeExpiry;
    } else if (expiresExpiry) {
        cookie.expires = expiresExpiry;
    }
    if (domainAttribute && !domainAttribute->empty() && *domainAttribute != url.host) {
        if (!DomainMatches(url.host, *domainAttribute) ||
            domainAttribute->find('.') == std::string::npos) {
            return;
        }
        cookie.domain = *domainAttribute;
        cookie.hostOnly = false;
    } else {
        cookie.domain = url.host;
        cookie.hostOnly = true;
    }
    cookie.path = pathAttribute ? *pathAttribute : DefaultPath(url.path);

    std::lock_guard lock(mutex_);
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& existing) {
        return existing.name == cookie.name && existing.domain == cookie.domain &&
               existing.path == cookie.path;
    });
    bool expired = cookie.expires && *cookie.expires <= now;
    if (same != cookies_.end()) {
        // An expired cookie is how a server deletes one: the entry with the same name, domain and
        // path goes, and nothing is added.
        if (expired) {
            cookies_.erase(same);
        } else {
            // The replacement keeps the old creation number, so an update does not move the cookie
            // in the header or save it from eviction.
            cookie.created = same->created;
            *same = std::move(cookie);
        }
        return;
    }
    if (expired) {
        return;
    }
    cookie.created = nextCreated_++;
    std::string domain = cookie.domain;
    cookies_.push_back(std::move(cookie));
    // Expired cookies go first, so they do not count towards the limits and push out live ones.
    RemoveExpired(now);
    Evict(domain);
}

void CookieStore::RemoveExpired(TimePoint now) {
    std::erase_if(cookies_, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
}

void CookieStore::Evict(const std::string& domain) {
    auto oldest = [](const Cookie& a, const Cookie& b) { return a.created < b.created; };
    auto inDomain = static_cast<std::size_t>(std::count_if(
        cookies_.begin(), cookies_.end(), [&](const Cookie& c) { return c.domain == domain; }));
    // The domain has more cookies than the limit here, so the search finds a victim and erase is
    // not given end(). The lowest creation number goes first.
    while (inDomain > MaxCookiesPerDomain) {
        auto victim = cookies_.end();
        for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
            if (it->domain == domain && (victim == cookies_.end() || oldest(*it, *victim))) {
                victim = it;
            }
        }
        cookies_.erase(victim);
        --inDomain;
    }
    while (cookies_.size() > MaxCookies) {
        cookies_.erase(std::min_element(cookies_.begin(), cookies_.end(), oldest));
    }
}

// RFC 6265, 5.4.
std::string CookieStore::CookieHeaderFor(const Url& url) {
    std::lock_guard lock(mutex_);
    RemoveExpired(Now());
    // Pointers into cookies_, valid because the lock is held and the vector is not changed until
    // the header is built.
    std::vector<const Cookie*> matching;
    for (const auto& cookie : cookies_) {
        bool hostMatches =
            cookie.hostOnly ? url.host == cookie.domain : DomainMatches(url.host, cookie.domain);
        if (hostMatches && PathMatches(url.path, cookie.path) &&
            (!cookie.secure || url.IsHttps())) {
            matching.push_back(&cookie);
        }
    }
    // Longer paths come first, so a cookie for /docs precedes one for /; at equal length the older
    // one leads.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size()) {
            return a->path.size() > b->path.size();
        }
        return a->created < b->created;
    });
    std::string header;
    for (const Cookie* cookie : matching) {
        if (!header.empty()) {
            header += "; ";
        }
        header += cookie->name + "=" + cookie->value;
    }
    return header;
}

// Not const, because counting first drops what has expired.
std::size_t CookieStore::Count() {
    std::lock_guard lock(mutex_);
    RemoveExpired(Now());
    return cookies_.size();
}

}  // namespace Http
