// Any bytes as a "set-cookie" value that https://www.example.com/docs/page answered with. Storing it
// never fails; a cookie it makes has a name, a value and a header text without control characters,
// an absolute path and a domain the host lies under; its Set-Cookie rendering reads back as the same
// cookie; and its record, read into another store, gives the same cookies and "cookie" headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/cookie_jar.hpp"

namespace {

namespace platform = qvr::platform;

platform::CookieUrl set_cookie_url(std::string scheme, std::string host, std::string path) {
  return platform::CookieUrl{std::move(scheme), std::move(host), 443, std::move(path)};
}

bool header_text(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tabrix::fuzz::check;
  static const auto clock = std::make_shared<platform::ManualClock>(
      std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours{12});
  static const platform::CookieUrl from = set_cookie_url("https", "www.example.com", "/docs/page");
  static const platform::CookieUrl to[] = {
      from,
      set_cookie_url("http", "example.com", "/"),
      set_cookie_url("https", "a.www.example.com", "/docs/page/more"),
      set_cookie_url("https", "www.example.com", "/"),
  };
  const std::string_view text = tabrix::fuzz::as_text(data, size);
  const auto now = clock->wall_now();

  const auto cookie = platform::parse_set_cookie(text, from, now);
  platform::CookieJar jar(clock);
  check(jar.store(text, from) == cookie.has_value());
  if (!cookie) return 0;
  check(!cookie->name.empty() && header_text(cookie->name) && header_text(cookie->value));
  check(cookie->name.find_first_of("=;") == std::string::npos && cookie->value.find(';') == std::string::npos);
  check(cookie->path.starts_with('/'));
  check(cookie->domain == "www.example.com" || (!cookie->host_only && cookie->domain == "example.com"));

  const auto again = platform::parse_set_cookie(platform::render_set_cookie(*cookie), from, now);
  check(again.has_value());
  platform::Cookie same = *again;
  check(same.expires.has_value() == cookie->expires.has_value());
  if (same.expires) {
    // The rendering keeps whole seconds.
    check(*same.expires <= *cookie->expires && *cookie->expires - *same.expires < std::chrono::seconds{1});
    same.expires = cookie->expires;
  }
  check(same == *cookie);

  const auto records = jar.records();
  check(records.size() == (cookie->expires && *cookie->expires <= now ? 0U : 1U));
  platform::CookieJar other(clock);
  check(other.add_records(records) == records.size());
  check(other.cookies() == jar.cookies());
  for (const platform::CookieUrl& url : to) {
    const auto header = jar.cookie_header(url);
    check(header == other.cookie_header(url));
    if (header) check(header_text(*header) && *header == cookie->name + "=" + cookie->value);
  }
  return 0;
}
