#include "cloud/url.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::shell::cloud {
namespace {

namespace urls = boost::urls;
using tabrix::core::ascii_lower;
using tabrix::core::hex_digit_value;

[[nodiscard]] std::unexpected<UrlError> url_refused(std::string reason) {
  return std::unexpected(UrlError{std::move(reason)});
}

[[nodiscard]] std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// The schemes whose URLs always have a host and a path, with their default ports.
[[nodiscard]] std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// What a browser does to any URL text before reading it: surrounding controls and spaces go, and
// tabs and line breaks inside, so that a URL pasted over lines still reads as one.
[[nodiscard]] std::string cleaned(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The scheme a text opens with (a letter, then letters, digits, "+", "-" or ".", then ":"),
// lower-cased; nothing when the text is a reference without one.
[[nodiscard]] std::optional<std::string> leading_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return lowered(text.substr(0, i));
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

enum class Component { userinfo, path, query, fragment };

// Whether the standard percent-encodes `c` in that component of a special URL.
[[nodiscard]] bool encoded_by_standard(unsigned char c, Component component) {
  if (c < 0x20 || c >= 0x7F) return true;
  std::string_view set;
  switch (component) {
    case Component::userinfo: set = " \"#<>?`{}/:;=@[\\]^|"; break;
    case Component::path: set = " \"<>`{}"; break;
    case Component::query: set = " \"#<>'"; break;
    case Component::fragment: set = " \"<>`"; break;
  }
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether RFC 3986 lets `c` stand bare in that component; Boost.URL holds nothing else.
[[nodiscard]] bool bare_in_rfc(unsigned char c, Component component) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  std::string_view set = "-._~!$&'()*+,;=";
  if (set.find(static_cast<char>(c)) != std::string_view::npos) return true;
  switch (component) {
    case Component::userinfo: set = ":"; break;
    case Component::path: set = ":@/"; break;
    case Component::query:
    case Component::fragment: set = ":@/?"; break;
  }
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

[[nodiscard]] std::string encoded(std::string_view text, Component component) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool escape = c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                        hex_digit_value(text[i + 2]) >= 0;
    if (escape || (c != '%' && !encoded_by_standard(c, component) && bare_in_rfc(c, component))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// A URL of a special scheme in the standard's terms, before it is written out.
struct SpecialUrl {
  std::string scheme;
  std::string userinfo;  // with its "@", or empty
  std::string host;
  std::string port;      // empty for the default one
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Dot segments may be written with "%2e" as well; a browser removes those too.
[[nodiscard]] bool single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

[[nodiscard]] bool double_dot(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Reads the segments of `text` (a path without its leading "/", its "\" already "/") onto
// `path`: ".." takes one segment off but never climbs above the root, and a dot segment at the
// end leaves the path ending in "/".
void append_segments(std::vector<std::string>& path, std::string_view text) {
  for (;;) {
    const std::size_t slash = text.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string segment = encoded(text.substr(0, slash), Component::path);
    if (double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      path.push_back(segment);
    }
    if (last) return;
    text.remove_prefix(slash + 1);
  }
}

// Path, query and fragment of a reference, "\" read as "/" in the path.
struct ReferenceTail {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

[[nodiscard]] ReferenceTail split_tail(std::string_view text) {
  ReferenceTail tail;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    tail.fragment = encoded(text.substr(hash + 1), Component::fragment);
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    tail.query = encoded(text.substr(question + 1), Component::query);
    text = text.substr(0, question);
  }
  tail.path = std::string(text);
  std::ranges::replace(tail.path, '\\', '/');
  return tail;
}

// The standard's IPv4 number: "0x" hexadecimal, a leading "0" octal, else decimal; values past
// 2^32 stay past it, so that every bound below refuses them.
[[nodiscard]] std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 33);
  }
  return value;
}

[[nodiscard]] std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the standard reads the host as an IPv4 address: its last label is a number.
[[nodiscard]] bool ends_in_number(std::string_view host) {
  const std::string_view last = dot_parts(host).back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

[[nodiscard]] std::expected<std::string, UrlError> ipv4_host(std::string_view host) {
  const std::vector<std::string_view> parts = dot_parts(host);
  if (parts.size() > 4) return url_refused("an IPv4 address has more than four parts");
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> number = ipv4_number(parts[i]);
    if (!number) return url_refused("an IPv4 address has a part that is not a number");
    const bool last = i + 1 == parts.size();
    if (!last && *number > 255) return url_refused("an IPv4 address has a part past 255");
    if (last && *number >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return url_refused("an IPv4 address is too large");
    address = last ? address + *number : address + (*number << (8 * (3 - i)));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The standard's IPv6 form: lower-case hexadecimal without leading zeros, the first longest run
// of two or more zero pieces written "::".
[[nodiscard]] std::expected<std::string, UrlError> ipv6_host(std::string_view inside) {
  const auto parsed = urls::parse_ipv6_address(urls::string_view(inside.data(), inside.size()));
  if (!parsed) return url_refused("the IPv6 address does not parse");
  const urls::ipv6_address::bytes_type bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t run_at = 8, run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_at = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char digits[4];
    const auto end = std::to_chars(digits, digits + 4, pieces[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// userinfo "@" host [":" port], the authority of a special URL.
[[nodiscard]] std::expected<SpecialUrl, UrlError> read_authority(std::string scheme, std::string_view authority) {
  SpecialUrl url;
  url.scheme = std::move(scheme);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    const std::string user = encoded(info.substr(0, colon), Component::userinfo);
    const std::string password =
        colon == std::string_view::npos ? std::string() : encoded(info.substr(colon + 1), Component::userinfo);
    if (!user.empty() || !password.empty()) url.userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0, depth = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') ++depth;
    if (authority[i] == ']' && depth > 0) --depth;
    if (authority[i] == ':' && depth == 0) colon = i;
  }
  auto host = parse_host(authority.substr(0, colon));
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned number = 0;
    if (!port.empty()) {
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      if (ec != std::errc() || end != port.data() + port.size() || number > 65535)
        return url_refused("the port is not a number from 0 to 65535");
      if (number != special_default_port(url.scheme)) url.port = std::to_string(number);
    }
  }
  return url;
}

// `rest` after "scheme:", read as a new authority: any number of slashes first, then the host.
[[nodiscard]] std::expected<SpecialUrl, UrlError> read_absolute(std::string scheme, std::string_view rest) {
  const std::size_t host_at = rest.find_first_not_of("/\\");
  rest = host_at == std::string_view::npos ? std::string_view() : rest.substr(host_at);
  const std::size_t tail_at = std::min(rest.find_first_of("/\\?#"), rest.size());
  auto url = read_authority(std::move(scheme), rest.substr(0, tail_at));
  if (!url) return url;
  ReferenceTail tail = split_tail(rest.substr(tail_at));
  append_segments(url->path, tail.path.empty() ? std::string_view() : std::string_view(tail.path).substr(1));
  url->query = std::move(tail.query);
  url->fragment = std::move(tail.fragment);
  return url;
}

[[nodiscard]] std::expected<SpecialUrl, UrlError> read_special(std::string_view text) {
  const std::string clean = cleaned(text);
  std::optional<std::string> scheme = leading_scheme(clean);
  if (!scheme || !special_default_port(*scheme)) return url_refused("not an http, https, ws or wss URL");
  const std::size_t after = scheme->size() + 1;
  return read_absolute(std::move(*scheme), std::string_view(clean).substr(after));
}

[[nodiscard]] std::string url_text(const SpecialUrl& url, std::string_view host) {
  std::string text = url.scheme + "://" + url.userinfo + std::string(host);
  if (!url.port.empty()) text += ":" + url.port;
  for (const std::string& segment : url.path) text += "/" + segment;
  if (url.path.empty()) text += "/";
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

[[nodiscard]] std::expected<urls::url, UrlError> written(const SpecialUrl& url) {
  const std::string text = url_text(url, url.host);
  // Boost.URL 1.81 reads a name that opens like an IPv4 address ("1.2.3.4x", "2.3.4.4-") as that
  // address with the rest of the name in the path, so any host but an IPv6 one is set on its own,
  // where it is read whole.
  const bool literal = url.host.starts_with("[");
  const std::string placed = literal ? text : url_text(url, "h");
  const auto parsed = urls::parse_uri(placed);
  if (!parsed) return url_refused("the URL does not form an RFC 3986 URI");
  urls::url out(*parsed);
  if (!literal) out.set_encoded_host(url.host);
  // Hosts with characters that the standard lets through but RFC 3986 does not ('"', "{", "`")
  // come out escaped, which no host may be.
  if (out.buffer() != text) return url_refused("the host is not an RFC 3986 host");
  return out;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::string_view text) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]") || text.size() < 2) return url_refused("the IPv6 address is not closed");
    return ipv6_host(text.substr(1, text.size() - 2));
  }
  const std::string host = lowered(tabrix::core::percent_decode(text));
  if (host.empty()) return url_refused("the URL has no host");
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return url_refused("the host is not ASCII");
    if (byte <= 0x20 || byte == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return url_refused("the host holds a character no host may hold");
  }
  if (ends_in_number(host)) return ipv4_host(host);
  return host;
}

std::expected<urls::url, UrlError> parse_url(std::string_view text) {
  const auto url = read_special(text);
  if (!url) return std::unexpected(url.error());
  return written(*url);
}

std::expected<urls::url, UrlError> resolve_url(std::string_view base, std::string_view rest) {
  auto url = read_special(base);
  if (!url) return std::unexpected(url.error());
  std::string reference = cleaned(rest);
  if (const std::optional<std::string> scheme = leading_scheme(reference)) {
    if (!special_default_port(*scheme)) return url_refused("not an http, https, ws or wss URL");
    const std::string after = reference.substr(scheme->size() + 1);
    // "http:x" on an http base is the relative "x"; on any other base a new authority.
    if (*scheme != url->scheme) {
      auto other = read_absolute(*scheme, after);
      if (!other) return std::unexpected(other.error());
      return written(*other);
    }
    reference = after;
  }
  const std::size_t tail_end = std::min(reference.find_first_of("?#"), reference.size());
  std::replace(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(tail_end), '\\', '/');
  if (reference.starts_with("//")) {
    auto other = read_absolute(url->scheme, reference);
    if (!other) return std::unexpected(other.error());
    return written(*other);
  }
  ReferenceTail tail = split_tail(reference);
  url->fragment = std::move(tail.fragment);
  if (tail.path.empty()) {
    if (tail.query) url->query = std::move(tail.query);
    return written(*url);
  }
  url->query = std::move(tail.query);
  if (tail.path.starts_with("/")) {
    url->path.clear();
    append_segments(url->path, std::string_view(tail.path).substr(1));
  } else {
    if (!url->path.empty()) url->path.pop_back();
    append_segments(url->path, tail.path);
  }
  return written(*url);
}

std::uint16_t port_or_default(const urls::url_view_base& url) {
  if (url.has_port()) return url.port_number();
  return special_default_port(url.scheme()).value_or(0);
}

HostPort split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
    return {std::string(text), std::nullopt};
  std::string_view digits = text.substr(colon + 1);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
    return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

bool is_loopback_host(std::string_view host) {
  while (host.ends_with(".")) host.remove_suffix(1);
  const std::string name = lowered(host);
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace qvr::shell::cloud
