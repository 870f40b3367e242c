#pragma once
// URLs of the cloud code: the proxy's targets, the cells' report bases and the bridge's sockets.
//
// The web view builds its cloud calls as a browser does, so the proxy reads them as a browser
// does: `parse_url` and `resolve_url` follow the WHATWG URL Standard for the special schemes
// http, https, ws and wss, and their results are what Node's `new URL(rest, base)` gives:
// - surrounding C0 controls and spaces are stripped, tabs and line breaks removed anywhere;
// - "\" stands for "/" before the query; "//host" (any number of slashes) is a new authority
//   on the base's scheme; "https:x" on another scheme's base is "https://x/";
// - the scheme and the host are lower-cased, a host's percent escapes decoded, IPv4 forms such
//   as "127.1" or "0x7f.0.0.1" written in dotted decimal, IPv6 in its shortest form;
// - the scheme's default port is dropped, an empty path is "/", and dot segments (also written
//   "%2e") are removed without ever climbing above the root;
// - space, '"', '<', '>', '`', '{', '}', controls and bytes past 127 are percent-encoded where
//   the standard encodes them, and "'" in the query; "%2F" and every other escape stay as given.
//
// Where the standard leaves a character bare that RFC 3986 does not allow ("|", "^", "[", "]",
// a "%" without two hexadecimal digits, a second "#", "\" in a query or fragment), the result
// carries it percent-encoded: the same URL to any server, but not Node's text. Refused: a host
// outside ASCII (which would need IDNA; an "xn--" label is taken as written), a host with '"',
// '`', '{' or '}' (which RFC 3986 allows in no name), a scheme other than the four, and every
// failure of the standard (no host, a bad port, a forbidden host character).
//
// Read a result's text again through `parse_url`, never through Boost.URL's own parsers: those of
// 1.81 take a name that opens like an IPv4 address ("1.2.3.4x") for the address and put the rest of
// the name in the path. Its host setters read a host whole.
//
// Pure functions; safe from any thread.

#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::shell::cloud {

/// Why a text is not a usable URL; the reason is for logs, never shown to the web view.
struct UrlError {
  std::string reason;
};

/// `text` as an absolute http(s) or ws(s) URL.
[[nodiscard]] std::expected<boost::urls::url, UrlError> parse_url(std::string_view text);

/// `rest` resolved against `base` (which `parse_url` must accept) as a browser resolves a link:
/// a relative path, "?query", "#fragment", "//host/path" or a whole URL of one of the four schemes.
[[nodiscard]] std::expected<boost::urls::url, UrlError> resolve_url(std::string_view base, std::string_view rest);

/// The URL's port, or its scheme's default where it has none (which is how `parse_url` writes a
/// default port): what tells "http://h/" and "https://h/" apart, whose port texts are both empty.
/// Requires a URL that `parse_url` or `resolve_url` gave.
[[nodiscard]] std::uint16_t port_or_default(const boost::urls::url_view_base& url);

/// A host of a special scheme as the standard writes it (lower case, IPv4 dotted, IPv6 in
/// brackets and shortest form); refused when empty, outside ASCII or holding a forbidden character.
[[nodiscard]] std::expected<std::string, UrlError> parse_host(std::string_view text);

/// A host text and the port after its last ":", when there is one.
struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};

/// Splits "host:port": the port is the decimal number (a "+" may lead, 0 to 65535) after the last
/// ":". Without a colon, with another colon before it (an IPv6 address, bracketed or not: "[::1]:443"
/// stays whole) or with anything but such a number after it, the whole text is the host.
[[nodiscard]] HostPort split_host_port(std::string_view text);

/// Whether the host, its trailing dots removed and its letters lower-cased, is "localhost" or
/// ends with ".localhost": the names that always mean this machine.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace qvr::shell::cloud
