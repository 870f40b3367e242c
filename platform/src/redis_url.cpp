#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis_client.hpp"

namespace qvr::platform {
namespace {

constexpr std::string_view kScheme = "redis://";

RedisError bad_url(std::string_view why) { return {RedisError::Kind::Url, "invalid redis url: " + std::string(why)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
    // the size 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%3A" gives 3 * 16 + 10 = 58, a colon.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A decimal number of at most `max`, digits only.
template <class N>
std::optional<N> bounded_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The limit is checked in 64 bits before the cast: 65536 is refused here, where a 16-bit cast
  // would turn it into 0.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<N>(value);
}

bool scheme_matches(std::string_view url) {
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<RedisEndpoint, RedisError> parse_redis_url(std::string_view url) {
  if (!scheme_matches(url)) return std::unexpected(bad_url("the scheme must be redis://"));
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(bad_url("a query or fragment is not supported"));
  const std::size_t slash = rest.find('/');
  // Without a slash the count is npos, which takes all of the rest.
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  RedisEndpoint endpoint;
  // The last "@" ends the user info, so in "u:p@ss@host" the password is "p@ss" and the host
  // "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decoded(userinfo.substr(0, colon));
    if (!user) return std::unexpected(bad_url("the user name has a bad percent escape"));
    // An empty name leaves the user unset: ":pw@host" is a password alone.
    if (!user->empty()) endpoint.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decoded(userinfo.substr(colon + 1));
      if (!password) return std::unexpected(bad_url("the password has a bad percent escape"));
      endpoint.password = std::move(*password);
    }
    // "name:@host" passes, since a colon sets the password even when it is empty.
    if (endpoint.user && !endpoint.password) return std::unexpected(bad_url("a user name needs a password"));
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_url("an IPv6 address lacks its closing ]"));
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected(bad_url("junk after the IPv6 address"));
    if (!after.empty()) port = after.substr(1);
    // "[::1]:" leaves port empty, which further down would count as no port given.
    if (after == ":") return std::unexpected(bad_url("the port is empty"));
  } else {
    // An IPv6 address needs its brackets: a bare "fe80::1" splits into host "fe80" and port ":1",
    // which is no number.
    const std::size_t colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::unexpected(bad_url("the port is empty"));
    }
  }
  if (endpoint.host.empty()) return std::unexpected(bad_url("the host is missing"));
  if (!port.empty()) {
    const auto number = bounded_number<std::uint16_t>(port, 65535);
    if (!number || *number == 0) return std::unexpected(bad_url("the port must be a number from 1 to 65535"));
    endpoint.port = *number;
  }
  // A lone trailing slash gives an empty path and keeps the default database.
  if (!path.empty()) {
    const auto database = bounded_number<std::uint32_t>(path, 0x7fffffff);
    if (!database) return std::unexpected(bad_url("the path must be a database number"));
    endpoint.database = *database;
  }
  return endpoint;
}

}  // namespace qvr::platform
