#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Request.h"
#include "http/Url.h"

namespace Http {

// Cookies that answers set, sent back with later requests to matching addresses (RFC 6265:
// domain, path, Secure and expiry). Thread-safe. Public suffixes are not known; a Domain
// attribute of a single label is refused unless it is the host itself. Bounded in size, so a
// server that keeps setting new names cannot grow it without end.
class CookieStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t MaxCookies = 3000;
    static constexpr std::size_t MaxCookiesPerDomain = 50;
    static constexpr std::size_t MaxCookieBytes = 4096;

    explicit CookieStore(Clock clock = nullptr);

    // Stores every Set-Cookie header of an answer to a request for `url`.
    void StoreFromAnswer(const Url& url, const std::vector<Header>& headers);
    // Stores one Set-Cookie value; ignored when malformed or not allowed for the address.
    void Store(const Url& url, std::string_view setCookie);
    // The value of the Cookie header for a request to `url`; empty when no cookie matches.
    std::string CookieHeaderFor(const Url& url);
    std::size_t Count();

    // RFC 6265 cookie-date; nullopt when the text is not a date.
    static std::optional<std::chrono::system_clock::time_point> ParseCookieDate(
        std::string_view text);

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;
        std::string path;
        std::optional<std::chrono::system_clock::time_point> expires;  // none: for the session
        bool secure = false;
        bool hostOnly = true;
        std::uint64_t created = 0;  // order of creation
    };

    std::chrono::system_clock::time_point Now() const;
    void RemoveExpired(std::chrono::system_clock::time_point now);
    void Evict(const std::string& domain);

    Clock clock_;
    std::mutex mutex_;
    std::vector<Cookie> cookies_;
    std::uint64_t nextCreated_ = 1;
};

}  // namespace Http
