#pragma once
// An HTTP cookie store as RFC 6265 has a user agent keep one: "set-cookie" values received from a
// URL become cookies (§5.2, §5.3), the store replaces a cookie of the same name, domain and path
// and forgets expired ones, and it gives the "cookie" header for a request URL (§5.4). It is the
// client's only cookie memory, so it is also what a session file keeps: each cookie leaves and
// returns as a `CookieRecord`.
//
// The store is always fed by an HTTP client, never by scripts, so HttpOnly cookies are stored and
// sent like any other (the flag is kept). Ports play no part in matching, as in RFC 6265.
//
// Without a public-suffix list, a Domain attribute is refused when it names a single label (such as
// "com") other than the request host itself, and when the request host is an IP address that the
// Domain does not equal; a Domain equal to such a host makes the cookie host-only.
//
// `CookieJar` is safe to share between threads: every call holds its one mutex for that call
// alone, never across I/O, and no call waits for anything else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace qvr::platform {

/// The parts of a URL that cookies depend on. The caller splits the URL; nothing here reads URL
/// syntax beyond dropping a query or fragment from `path`.
struct CookieUrl {
  std::string scheme;  ///< "http", "https", …; compared without regard to case
  std::string host;    ///< a name or an IP address (an IPv6 address with or without brackets)
  std::uint16_t port = 0;  ///< kept for the caller; cookies ignore ports
  std::string path;    ///< the path, possibly followed by "?query" or "#fragment"
};

/// A cookie as the store holds it.
struct Cookie {
  std::string name;
  std::string value;
  /// Lower case. The host a host-only cookie goes back to, or the domain whose hosts a domain
  /// cookie goes to.
  std::string domain;
  bool host_only = true;
  std::string path;
  /// True when `path` is the cookie's own Path attribute, false when it is the request URL's
  /// default path.
  bool path_from_attribute = false;
  /// None for a session cookie, which ends with the program.
  std::optional<Clock::wall_time_point> expires;
  bool secure = false;     ///< sent only over "https"
  bool http_only = false;  ///< kept, and without effect: the store serves HTTP only
  /// The SameSite attribute's value, trimmed, as the server wrote it; none without the attribute.
  std::optional<std::string> same_site;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

/// How a record names the hosts its cookie belongs to. Records this store writes are `hostOnly` or
/// `suffix`; the other two kinds exist in the stored form and are read as a cookie no host gets.
enum class CookieDomainKind : std::uint8_t {
  hostOnly,    ///< only `host`
  suffix,      ///< `host` and every host under it
  notPresent,  ///< no domain recorded
  empty,       ///< an empty Domain attribute recorded
};

struct CookieDomain {
  CookieDomainKind kind = CookieDomainKind::notPresent;
  std::string host;  ///< empty for `notPresent` and `empty`

  friend bool operator==(const CookieDomain&, const CookieDomain&) = default;
};

/// A cookie in the form a session file keeps it: the fields of the stored record, in its order.
struct CookieRecord {
  /// The cookie rendered afresh in Set-Cookie syntax (`render_set_cookie`); its name, value,
  /// Secure, HttpOnly and SameSite are read back from it, the rest from the fields below.
  std::string raw_cookie;
  std::string path;
  bool path_from_attribute = false;
  CookieDomain domain;
  /// None: the cookie ends with the session (such records are read, and a session file never
  /// holds one).
  std::optional<Clock::wall_time_point> expires;

  friend bool operator==(const CookieRecord&, const CookieRecord&) = default;
};

/// The instant of a cookie date (RFC 6265 §5.1.1), read in UTC; none when the text is not one.
/// Dates outside what the clock can hold are moved to the nearest one it can (years 1678 and
/// 2261), which keeps their meaning: long gone or far ahead.
[[nodiscard]] std::optional<Clock::wall_time_point> parse_cookie_date(std::string_view text);

/// The cookie that the "set-cookie" value `text`, received in the answer to a request for `from`
/// at `now`, makes (§5.2 and §5.3 steps 1 to 9); none when a user agent ignores the value: no "=" in
/// the first piece, an empty name, a control character other than a tab, a name and value longer
/// than 4096 bytes together, a Domain the request host does not domain-match or that the rule on
/// single labels and IP addresses refuses. An expiry already past is kept: storing it is how a
/// server deletes a cookie.
[[nodiscard]] std::optional<Cookie> parse_set_cookie(std::string_view text, const CookieUrl& from,
                                                     Clock::wall_time_point now);

/// The cookie in Set-Cookie syntax: "name=value", then "; Expires=" (an IMF-fixdate, whole seconds),
/// "; Domain=" (domain cookies), "; Path=" (when the path came from the attribute), "; Secure",
/// "; HttpOnly" and "; SameSite=" as they apply.
[[nodiscard]] std::string render_set_cookie(const Cookie& cookie);

/// The record of `cookie`.
[[nodiscard]] CookieRecord cookie_record(const Cookie& cookie);

/// The cookie a record holds; none when its raw text is not a cookie, its path does not start with
/// "/", or its domain kind names no host.
[[nodiscard]] std::optional<Cookie> cookie_from_record(const CookieRecord& record);

class CookieJar {
 public:
  /// At most this many cookies are kept; storing one more forgets the earliest stored.
  static constexpr std::size_t kMaxCookies = 3000;

  /// `clock`'s wall time decides expiry.
  explicit CookieJar(std::shared_ptr<Clock> clock = real_clock());

  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  /// Stores the cookies of an answer's "set-cookie" values, received from `from`, in their order
  /// (§5.3): a cookie replaces the one of the same name, domain and path and takes over its place in
  /// the creation order; an already expired one removes that one and is not kept. Ignored values
  /// change nothing. Gives how many values made a cookie.
  std::size_t store(std::span<const std::string_view> set_cookie_values, const CookieUrl& from);
  /// `store` of one value; whether it made a cookie.
  bool store(std::string_view set_cookie_value, const CookieUrl& from);

  /// The "cookie" header value for a request to `url` (§5.4): "name=value" of every unexpired
  /// cookie whose domain and path match and that is not Secure unless the scheme is "https", joined
  /// by "; ", longer paths first, then earlier created first. None when no cookie matches.
  [[nodiscard]] std::optional<std::string> cookie_header(const CookieUrl& url);

  /// Every unexpired cookie, in creation order.
  [[nodiscard]] std::vector<Cookie> cookies();
  /// The records of `cookies()`, in the same order; a session file keeps those with an expiry.
  [[nodiscard]] std::vector<CookieRecord> records();
  /// Stores the cookies of `records` in their order, as `store` would; records that hold no cookie
  /// and cookies already expired are skipped. Gives how many were stored.
  std::size_t add_records(std::span<const CookieRecord> records);

  /// Forgets every cookie.
  void clear();

 private:
  struct Held {
    Cookie cookie;
    std::uint64_t created = 0;  ///< creation order; a replacement keeps the one it replaces
  };

  // Both with `mutex_` held.
  void put(Cookie cookie, Clock::wall_time_point now);
  void drop_expired(Clock::wall_time_point now);

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::vector<Held> held_;  ///< in creation order
  std::uint64_t next_created_ = 0;
};

}  // namespace qvr::platform
