/*
 * Keeps a client's cookies in memory: it reads "set-cookie" values, decides which cookies a
 * request carries, and turns cookies into records and back. A value is first cut into views of its
 * text, then joined with the request's host and path into a cookie, and then put in the jar, where
 * it replaces one of the same name, domain and path. The jar's methods share one list, kept in
 * creation order under a mutex, and those that hand cookies out first drop what has expired. The
 * parsing functions are given the time; the jar reads it from its clock.
 */
#include "platform/cookie_jar.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qvr::platform {
namespace {
// A named namespace of its own, so that these helpers share a unity batch with any other file.
namespace cookie_rules {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using WallTime = Clock::wall_time_point;

// The nearest instants to the ends of what a nanosecond wall clock holds, in whole seconds.
const WallTime kEarliest = sys_days{std::chrono::year{1678} / 1 / 1};
const WallTime kLatest = sys_days{std::chrono::year{2262} / 1 / 1} - seconds{1};

// A cookie whose name and value together pass this limit is refused whole, while an attribute
// value past the next one loses only that attribute.
constexpr std::size_t kMaxNameAndValue = 4096;
constexpr std::size_t kMaxAttributeValue = 1024;

[[nodiscard]] bool is_wsp(char c) noexcept { return c == ' ' || c == '\t'; }

[[nodiscard]] std::string_view trim_wsp(std::string_view s) noexcept {
  while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
  return s;
}

[[nodiscard]] char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

[[nodiscard]] std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

[[nodiscard]] bool same_letters(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes a header value cannot carry, which RFC 6265bis has a user agent refuse in a cookie.
[[nodiscard]] bool is_refused_control(char c) noexcept {
  // Where char is signed, a byte from 0x80 up would be negative and pass for a control below 0x20;
  // the cast keeps such bytes allowed.
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

// §5.1.1's delimiters between the tokens of a cookie date.
[[nodiscard]] bool is_date_delimiter(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  // The colon, 0x3a, is left out between the ranges, so that "08:49:37" stays one token.
  return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
         (b >= 0x7b && b <= 0x7e);
}

// Reads `min`..`max` digits at `at`; none when there are fewer, or more follow.
[[nodiscard]] std::optional<unsigned> read_digits(std::string_view token, std::size_t& at, std::size_t min,
                                                  std::size_t max) {
  unsigned value = 0;
  std::size_t n = 0;
  // `n <= max` lets the loop take one digit too many, which is how a longer run is noticed: "123"
  // with a max of 2 ends at n = 3 and is refused. It also stops a long run of digits from
  // overflowing `value`.
  while (at < token.size() && is_digit(token[at]) && n <= max) {
    value = value * 10 + static_cast<unsigned>(token[at] - '0');
    ++at;
    ++n;
  }
  if (n < min || n > max) return std::nullopt;
  return value;
}

struct Hms {
  unsigned hour, minute, second;
};

// time = hms-time ( non-digit *OCTET ); the non-digit rule is kept by `read_digits`.
[[nodiscard]] std::optional<Hms> read_time(std::string_view token) {
  // Text after the seconds is ignored unless it is a digit: "08:49:37x" reads, "08:49:375" does
  // not. Ranges are not checked here, so "99:99:99" reads too and is turned down by
  // `parse_cookie_date`.
  std::size_t at = 0;
  Hms out{};
  unsigned* fields[] = {&out.hour, &out.minute, &out.second};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= token.size() || token[at] != ':') return std::nullopt;
      ++at;
    }
    const auto field = read_digits(token, at, 1, 2);
    if (!field) return std::nullopt;
    *fields[i] = *field;
  }
  return out;
}

[[nodiscard]] std::optional<unsigned> read_number(std::string_view token, std::size_t min, std::size_t max) {
  std::size_t at = 0;
  return read_digits(token, at, min, max);
}

[[nodiscard]] std::optional<unsigned> read_month(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in either case, so "Nov" and "november" both give 11.
  if (token.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (same_letters(token.substr(0, 3), kMonths[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

[[nodiscard]] bool is_ip_address(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The request host as cookies compare it: lower case, an IPv6 address without its brackets.
[[nodiscard]] std::string canonical_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lower_text(host);
}

// §5.1.3: `domain` is `host`, or `host` is a name under it.
[[nodiscard]] bool domain_matches(std::string_view host, std::string_view domain) {
  // Equality comes first because an address can match only itself; the suffix rule below excludes
  // addresses.
  if (host == domain) return true;
  // The dot test keeps the match on a label boundary. For "example.com", the host "a.example.com"
  // has its dot at 13 - 11 - 1 = 1 and matches, while "badexample.com" has a "d" at 2 and does
  // not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !is_ip_address(host);
}

[[nodiscard]] std::string_view url_path(std::string_view path) noexcept {
  return path.substr(0, path.find_first_of("?#"));
}

// §5.1.4: the folder of the request path.
[[nodiscard]] std::string default_path(std::string_view path) {
  // The query goes first, or a slash inside it would be taken for the last one: "/docs/page?x=/y"
  // gives "/docs". A path with a single slash, such as "/page", gives "/".
  path = url_path(path);
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// §5.1.4.
[[nodiscard]] bool path_matches(std::string_view request_path, std::string_view cookie_path) noexcept {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The request path is longer than the cookie's here, so the index is in range. "/docs" covers
  // "/docs/a" but not "/docsearch".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// §5.2.2: the expiry a Max-Age value gives at `now`; none for a value that is not one.
[[nodiscard]] std::optional<WallTime> max_age_expiry(std::string_view value, WallTime now) {
  if (value.empty()) return std::nullopt;
  const bool negative = value.front() == '-';
  const std::string_view digits = negative ? value.substr(1) : value;
  if (!negative && !is_digit(value.front())) return std::nullopt;
  if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
  // "-" alone has no digits after it; RFC 6265 reads it as no number at all.
  if (digits.empty()) return std::nullopt;
  // Any negative number, "-0" included, means already expired, which the earliest instant
  // expresses for any later `now`.
  if (negative) return kEarliest;
  std::int64_t delta = 0;
  // The seconds left until the latest instant; the min keeps this from going negative when the
  // clock is already past it.
  const auto room = std::chrono::duration_cast<seconds>(kLatest - std::min(now, kLatest)).count();
  for (const char c : digits) {
    delta = delta * 10 + (c - '0');
    // Checked after each digit, so `delta` is never above `room` when it is multiplied by ten, and
    // a value of any length ends at the latest instant instead of overflowing.
    if (delta > room) return kLatest;
  }
  if (delta == 0) return kEarliest;
  return now + seconds{delta};
}

// The pieces of a "set-cookie" value before any request decides on them (§5.2).
struct SetCookieText {
  // Name and value are views into the header text, which must outlive this struct; `cookie_of`
  // makes the copies that last.
  std::string_view name;
  std::string_view value;
  std::optional<WallTime> expires;
  std::optional<WallTime> max_age;
  std::optional<std::string> domain;                   // the last Domain, lower case, its leading "." gone
  std::optional<std::string> path;                     // the last Path, when it was an absolute one
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
};

// One attribute of a "set-cookie" value (§5.2.1 to §5.2.6), taken into `out`; one it does not know, or
// whose value is too long, changes nothing.
void read_attribute(std::string_view av, WallTime now, SetCookieText& out) {
  const std::size_t eq = av.find('=');
  const std::string_view key = trim_wsp(av.substr(0, eq));
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(eq + 1));
  if (value.size() > kMaxAttributeValue) return;
  if (same_letters(key, "expires")) {
    // A date that does not read leaves an earlier valid Expires in force; Max-Age below behaves
    // the same way.
    if (const auto t = parse_cookie_date(value)) out.expires = t;
  } else if (same_letters(key, "max-age")) {
    if (const auto t = max_age_expiry(value, now)) out.max_age = t;
  } else if (same_letters(key, "domain")) {
    // An empty value is ignored and keeps an earlier Domain, but a lone "." stores an empty name,
    // which `parse_set_cookie` then treats as no Domain at all.
    if (!value.empty()) out.domain = lower_text(value.starts_with('.') ? value.substr(1) : value);
  } else if (same_letters(key, "path")) {
    // A value that is no absolute path stands for the default path, and so undoes an earlier one.
    if (value.starts_with('/')) {
      out.path = std::string(value);
    } else {
      out.path.reset();
    }
  } else if (same_letters(key, "secure")) {
    out.secure = true;
  } else if (same_letters(key, "httponly")) {
    out.http_only = true;
  } else if (same_letters(key, "samesite")) {
    out.same_site = std::string(value);
  }
}

[[nodiscard]] std::optional<SetCookieText> read_set_cookie(std::string_view text, WallTime now) {
  // The whole text is searched, attributes included, so one control byte anywhere refuses the
  // cookie and not just the piece it stands in.
  if (std::ranges::any_of(text, is_refused_control)) return std::nullopt;
  const std::size_t semicolon = text.find(';');
  const std::string_view pair = text.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  SetCookieText out;
  out.name = trim_wsp(pair.substr(0, equals));
  out.value = trim_wsp(pair.substr(equals + 1));
  if (out.name.empty() || out.name.size() + out.value.size() > kMaxNameAndValue) return std::nullopt;
  if (semicolon == std::string_view::npos) return out;
  // Runs until a piece has no semicolon after it. Empty pieces, as in "a=b;;" or after a final
  // semicolon, reach `read_attribute` and match no key there.
  for (std::string_view rest = text.substr(semicolon + 1);;) {
    const std::size_t end = rest.find(';');
    read_attribute(rest.substr(0, end), now, out);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

[[nodiscard]] Cookie cookie_of(const SetCookieText& text) {
  // Expiry, domain, `host_only` and path are left for the caller, which takes them from the
  // request or from the record.
  Cookie c;
  c.name = std::string(text.name);
  c.value = std::string(text.value);
  c.secure = text.secure;
  c.http_only = text.http_only;
  c.same_site = text.same_site;
  return c;
}

[[nodiscard]] std::string http_date(WallTime t) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch
  // falls on 31 December 1969 at 23:59:59.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<seconds>(t - day)};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[std::chrono::weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// A cookie without an expiry never expires here, and one that expires exactly at `now` is already
// gone.
[[nodiscard]] bool expired(const Cookie& c, WallTime now) { return c.expires && *c.expires <= now; }

}  // namespace cookie_rules
}  // namespace

// Each token goes to the first field still empty that it fits, tried as time, day, month, year. In
// "Sun, 06 Nov 1994 08:49:37 GMT", "06" becomes the day, "Nov" the month, "1994" the year and
// "08:49:37" the time, while "Sun" and "GMT" fit nothing and are passed over.
std::optional<Clock::wall_time_point> parse_cookie_date(std::string_view text) {
  using namespace cookie_rules;
  std::optional<Hms> time;
  std::optional<unsigned> day;
  std::optional<unsigned> month;
  std::optional<unsigned> year;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_date_delimiter(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_date_delimiter(text[at])) ++at;
    const std::string_view token = text.substr(start, at - start);
    if (token.empty()) continue;
    if (!time && (time = read_time(token))) continue;
    if (!day && (day = read_number(token, 1, 2))) continue;
    if (!month && (month = read_month(token))) continue;
    if (!year) year = read_number(token, 2, 4);
  }
  if (!time || !day || !month || !year) return std::nullopt;
  unsigned y = *year;
  // Two-digit years are given a century: 94 becomes 1994 and 26 becomes 2026. A three-digit year
  // such as 150 is left alone and fails the 1601 check below.
  if (y >= 70 && y <= 99) y += 1900;
  if (y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || time->hour > 23 || time->minute > 59 || time->second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y)}, std::chrono::month{*month},
                                         std::chrono::day{*day}};
  // Catches days the month does not have, such as 30 February, which the 1 to 31 check lets
  // through.
  if (!date.ok()) return std::nullopt;
  // A valid date beyond what the clock holds is pinned to its end instead of refused, so a cookie
  // dated 9999 lasts until the last second of 2261.
  if (y < 1678) return kEarliest;
  if (y >= 2262) return kLatest;
  return sys_days{date} + std::chrono::hours{time->hour} + std::chrono::minutes{time->minute} +
         seconds{time->second};
}

std::optional<Cookie> parse_set_cookie(std::string_view text, const CookieUrl& from, Clock::wall_time_point now) {
  using namespace cookie_rules;
  const auto read = read_set_cookie(text, now);
  const std::string host = canonical_host(from.host);
  if (!read || host.empty()) return std::nullopt;
  Cookie c = cookie_of(*read);
  // Max-Age wins over Expires whichever came first in the text; with neither, the cookie has no
  // expiry.
  c.expires = read->max_age ? read->max_age : read->expires;
  c.domain = host;
  if (read->domain && !read->domain->empty()) {
    // Without a public-suffix list a single label is taken for a public suffix (§5.3 step 5), and
    // a name never covers an address; either may still name the request host itself.
    const bool single_label = read->domain->find('.') == std::string::npos;
    // A Domain equal to a host that is a single label or an address skips this block, so
    // "localhost" may name itself and stays host-only. "example.com" naming itself goes in and
    // comes to cover its subdomains, and "com" sent by "example.com" is refused.
    if (*read->domain != host || !(single_label || is_ip_address(host))) {
      if (single_label || !domain_matches(host, *read->domain)) return std::nullopt;
      c.domain = *read->domain;
      c.host_only = false;
    }
  }
  if (read->path) {
    c.path = *read->path;
    c.path_from_attribute = true;
  } else {
    c.path = default_path(from.path);
  }
  return c;
}

std::string render_set_cookie(const Cookie& cookie) {
  using namespace cookie_rules;
  std::string out = cookie.name + "=" + cookie.value;
  // An expiry that came from Max-Age is written as an absolute date too, so reading the text later
  // does not start the lifetime anew.
  if (cookie.expires) out += "; Expires=" + http_date(*cookie.expires);
  // Domain and Path are written only where an attribute set them. The text alone therefore cannot
  // rebuild a host-only cookie or a default path, which is why `cookie_record` carries both beside
  // it.
  if (!cookie.host_only) out += "; Domain=" + cookie.domain;
  if (cookie.path_from_attribute) out += "; Path=" + cookie.path;
  if (cookie.secure) out += "; Secure";
  if (cookie.http_only) out += "; HttpOnly";
  if (cookie.same_site) out += "; SameSite=" + *cookie.same_site;
  return out;
}

CookieRecord cookie_record(const Cookie& cookie) {
  return CookieRecord{
      .raw_cookie = render_set_cookie(cookie),
      .path = cookie.path,
      .path_from_attribute = cookie.path_from_attribute,
      .domain = {cookie.host_only ? CookieDomainKind::hostOnly : CookieDomainKind::suffix, cookie.domain},
      .expires = cookie.expires,
  };
}

std::optional<Cookie> cookie_from_record(const CookieRecord& record) {
  using namespace cookie_rules;
  const bool named = record.domain.kind == CookieDomainKind::hostOnly || record.domain.kind == CookieDomainKind::suffix;
  if (!named || record.domain.host.empty() || !record.path.starts_with('/')) return std::nullopt;
  // The raw text's own expiry is relative to when it was written (Max-Age): the record's decides.
  const auto read = read_set_cookie(record.raw_cookie, WallTime{});
  if (!read) return std::nullopt;
  Cookie c = cookie_of(*read);
  c.domain = canonical_host(record.domain.host);
  c.host_only = record.domain.kind == CookieDomainKind::hostOnly;
  c.path = record.path;
  c.path_from_attribute = record.path_from_attribute;
  c.expires = record.expires;
  return c;
}

CookieJar::CookieJar(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void CookieJar::drop_expired(Clock::wall_time_point now) {
  // Takes no lock: the caller must hold `mutex_`, as it must for `put`.
  std::erase_if(held_, [now](const Held& h) { return cookie_rules::expired(h.cookie, now); });
}

void CookieJar::put(Cookie cookie, Clock::wall_time_point now) {
  const auto same = std::ranges::find_if(held_, [&](const Held& h) {
    // `host_only` is not part of a cookie's identity, so a cookie with a Domain replaces a
    // host-only one of the same name, domain and path.
    return h.cookie.name == cookie.name && h.cookie.domain == cookie.domain && h.cookie.path == cookie.path;
  });
  const bool gone = cookie_rules::expired(cookie, now);
  if (same != held_.end()) {
    // An incoming cookie that has already expired is a server's way to delete the stored one.
    if (gone) {
      held_.erase(same);
    } else {
      // Only the cookie is replaced: the entry keeps its place and its creation number, and so its
      // rank in the "cookie" header.
      same->cookie = std::move(cookie);
    }
    return;
  }
  if (gone) return;
  if (held_.size() >= kMaxCookies) {
    drop_expired(now);
    // When dropping the expired ones frees no room, the entry created first makes way.
    if (held_.size() >= kMaxCookies) held_.erase(held_.begin());
  }
  held_.push_back(Held{std::move(cookie), next_created_++});
}

std::size_t CookieJar::store(std::span<const std::string_view> set_cookie_values, const CookieUrl& from) {
  std::size_t made = 0;
  const std::lock_guard lock(mutex_);
  // Read once, so that all the values of one response are judged at the same instant.
  const auto now = clock_->wall_now();
  for (const std::string_view value : set_cookie_values) {
    auto cookie = parse_set_cookie(value, from, now);
    if (!cookie) continue;
    put(std::move(*cookie), now);
    // Counts each value that was accepted, including one that only deleted a cookie.
    ++made;
  }
  return made;
}

bool CookieJar::store(std::string_view set_cookie_value, const CookieUrl& from) {
  return store(std::span<const std::string_view>(&set_cookie_value, 1), from) == 1;
}

std::optional<std::string> CookieJar::cookie_header(const CookieUrl& url) {
  using namespace cookie_rules;
  const std::string host = canonical_host(url.host);
  std::string path(url_path(url.path));
  if (!path.starts_with('/')) path = "/";
  const bool secure = same_letters(url.scheme, "https");
  // Pointers into `held_`: they stay valid because the lock is held to the end and nothing changes
  // the list after the expired ones are dropped.
  std::vector<const Held*> sent;
  const std::lock_guard lock(mutex_);
  drop_expired(clock_->wall_now());
  for (const Held& h : held_) {
    const Cookie& c = h.cookie;
    // A host-only cookie needs the very same host; the others also go to names under their domain.
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path) || (c.secure && !secure)) continue;
    sent.push_back(&h);
  }
  if (sent.empty()) return std::nullopt;
  // `held_` is in creation order, so a stable sort by path length leaves earlier ones first.
  std::ranges::stable_sort(sent, std::ranges::greater{}, [](const Held* h) { return h->cookie.path.size(); });
  std::string out;
  for (const Held* h : sent) {
    if (!out.empty()) out += "; ";
    out += h->cookie.name + "=" + h->cookie.value;
  }
  return out;
}

std::vector<Cookie> CookieJar::cookies() {
  std::vector<Cookie> out;
  const std::lock_guard lock(mutex_);
  drop_expired(clock_->wall_now());
  out.reserve(held_.size());
  for (const Held& h : held_) out.push_back(h.cookie);
  return out;
}

std::vector<CookieRecord> CookieJar::records() {
  std::vector<CookieRecord> out;
  // cookies() takes the lock and returns copies, so this method must not hold the lock itself.
  for (const Cookie& c : cookies()) out.push_back(cookie_record(c));
  return out;
}

std::size_t CookieJar::add_records(std::span<const CookieRecord> records) {
  std::size_t added = 0;
  const std::lock_guard lock(mutex_);
  const auto now = clock_->wall_now();
  for (const CookieRecord& record : records) {
    auto cookie = cookie_from_record(record);
    // An expired record has to be skipped before `put`, which would take it for a deletion and
    // erase a live cookie of the same identity.
    if (!cookie || cookie_rules::expired(*cookie, now)) continue;
    put(std::move(*cookie), now);
    ++added;
  }
  return added;
}

void CookieJar::clear() {
  const std::lock_guard lock(mutex_);
  held_.clear();
}

}  // namespace qvr::platform
