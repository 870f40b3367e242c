#include "drivers/destination_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "values/column_info.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace {

namespace core = tabrix::core;

bool ipv4_allowed(const boost::asio::ip::address_v4::bytes_type& b) noexcept {
  if (b[0] == 0) return false;                                  // 0.0.0.0/8
  if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;      // 192.0.0.0/24
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;  // 198.18.0.0/15
  if (b[0] >= 224) return false;                                // multicast, reserved, broadcast
  constexpr std::array<std::array<std::uint8_t, 4>, 3> kMetadata{{
      {169, 254, 169, 254},
      {169, 254, 170, 2},
      {100, 100, 100, 200},
  }};
  for (const auto& metadata : kMetadata) {
    if (std::equal(metadata.begin(), metadata.end(), b.begin())) return false;
  }
  return true;
}

// The IPv4 address that an IPv6 form carries and that the network delivers to, for the forms a
// host may route: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d), NAT64
// (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48). Such an address reaches what its IPv4
// address reaches, so judging only its IPv6 form would let a refused IPv4 address through.
std::optional<boost::asio::ip::address_v4::bytes_type> embedded_ipv4(
    const boost::asio::ip::address_v6::bytes_type& b) noexcept {
  const auto at = [&b](std::size_t first) {
    return boost::asio::ip::address_v4::bytes_type{b[first], b[first + 1], b[first + 2], b[first + 3]};
  };
  const auto zero = [&b](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t octet) { return octet == 0; });
  };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return at(12);
  // :: and ::1 are the unspecified and loopback addresses, judged as IPv6 addresses.
  if (zero(0, 12) && !(zero(12, 15) && b[15] <= 1)) return at(12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return at(12);
  if (b[0] == 0x20 && b[1] == 0x02) return at(2);
  return std::nullopt;
}

bool ipv6_allowed(const boost::asio::ip::address_v6& address) noexcept {
  if (const auto embedded = embedded_ipv4(address.to_bytes())) return ipv4_allowed(*embedded);
  const auto b = address.to_bytes();
  if (address.is_unspecified()) return false;
  if (b[0] == 0xff) return false;                                          // ff00::/8
  if (b[0] == 0x01 && b[1] == 0x00) return false;                          // 0100::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  constexpr boost::asio::ip::address_v6::bytes_type kMetadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                                              0,    0,    0,    0,    0, 0, 0x02, 0x54};
  return b != kMetadata;  // fd00:ec2::254
}

constexpr std::string_view kFileRefusal =
    "Name a driver registered with the ODBC driver manager; file paths, FILEDSN and SAVEFILE are not accepted.";

// Whether `attribute`'s key, blanks around it dropped, is `name` in any letter case.
bool key_is(const core::ConnectionStringAttribute& attribute, std::string_view name) noexcept {
  return core::equal_ignoring_ascii_case(core::trim_white_space(attribute.key), name);
}

// Whether the driver manager would load a library or read or write a file for this text.
bool names_a_file(std::string_view connection_string) {
  for (const auto& attribute : core::connection_string_attributes(connection_string)) {
    if (key_is(attribute, "FILEDSN") || key_is(attribute, "SAVEFILE")) {
      return true;
    }
    if (key_is(attribute, "DRIVER") &&
        attribute.value().find_first_of("/\\") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Compared in place, so that no copy of a text that may hold a password is left behind. Both
// readings refuse: the text search keeps refusing what it always did, and the attribute keys,
// read as the driver manager reads them, catch the spellings it misses ("PWD =x", "Password\t=x").
bool holds_a_password(std::string_view connection_string) {
  for (std::size_t at = 0; at < connection_string.size(); ++at) {
    for (const std::string_view key : {std::string_view("pwd="), std::string_view("password=")}) {
      if (core::equal_ignoring_ascii_case(connection_string.substr(at, key.size()), key)) return true;
    }
  }
  for (const auto& attribute : core::connection_string_attributes(connection_string)) {
    if (key_is(attribute, "PWD") || key_is(attribute, "PASSWORD")) return true;
  }
  return false;
}

constexpr std::string_view kBraceRefusal = "ODBC user names, passwords and data source names cannot hold '}'.";
// psqlODBC reads braces around a password only: a ";" in a braced user name or data source name
// would end the value there for it, and what follows would be read as settings of the user's
// choosing ("SSLMode=disable").
constexpr std::string_view kSemicolonRefusal = "ODBC user names and data source names cannot hold ';'.";

// `value` as an attribute value: as it is when nothing in it could end or split it, else in
// braces. Plain values stay unbraced because psqlODBC takes the braces of a user name or database
// as part of the name, and neither it nor the driver manager reads a data source name in braces;
// a "}" cannot be written at all (psqlODBC does not read "}}" in a user name), so callers refuse
// it before.
void append_value(platform::SecretBytes& out, std::string_view value) {
  const bool plain = !value.empty() && value.find_first_of("[]{}(),;?*=!@") == std::string_view::npos &&
                     !core::is_white_space(static_cast<unsigned char>(value.front())) &&
                     !core::is_white_space(static_cast<unsigned char>(value.back()));
  if (plain) {
    out.append(value);
    return;
  }
  out.push_back('{');
  out.append(value);
  out.push_back('}');
}

}  // namespace

bool check_destination_address(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return ipv4_allowed(address.to_v4().to_bytes());
  return ipv6_allowed(address.to_v6());
}

std::expected<platform::SecretBytes, ConnectorError> build_odbc_connection_string(
    const core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret) {
  const core::OdbcSettings& odbc = connection.settings.odbc;
  platform::SecretBytes out;
  const std::string_view dsn = odbc.dsn ? core::trim_white_space(*odbc.dsn) : std::string_view();
  if (!dsn.empty()) {
    if (dsn.find('}') != std::string_view::npos) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kBraceRefusal)));
    }
    if (dsn.find(';') != std::string_view::npos) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kSemicolonRefusal)));
    }
    out.append("DSN=");
    append_value(out, dsn);
    out.push_back(';');
  } else {
    const std::string_view text =
        odbc.connection_string ? core::trim_white_space(*odbc.connection_string) : std::string_view();
    if (text.empty()) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                           "Enter an ODBC data source name or a connection string."));
    }
    if (holds_a_password(text)) {
      return std::unexpected(connect_error(
          ConnectorErrorKind::invalidInput,
          "Leave the password out of the connection string; enter it in the sign-in step."));
    }
    if (names_a_file(text)) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kFileRefusal)));
    }
    out.append(text);
    if (!text.ends_with(';')) out.push_back(';');
  }
  const auto* with_password = std::get_if<core::PasswordCredential>(&connection.credential);
  if (with_password == nullptr) return out;
  if (with_password->user.find('}') != std::string::npos) {
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kBraceRefusal)));
  }
  if (with_password->user.find(';') != std::string::npos) {
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kSemicolonRefusal)));
  }
  auto password = require_password(connection.credential, secret);
  if (!password) return std::unexpected(std::move(password.error()));
  const platform::SecretBytes held = platform::SecretBytes::take(*password);
  if (held.view().find('}') != std::string_view::npos) {
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kBraceRefusal)));
  }
  out.append("UID=");
  append_value(out, with_password->user);
  out.append(";PWD=");
  append_value(out, held.view());
  out.push_back(';');
  return out;
}

boost::asio::awaitable<std::expected<platform::ResolvedAddresses, ConnectorError>> resolve_checked_addresses(
    std::string name, std::uint16_t port, platform::HostResolver& resolver) {
  auto lookup = resolver.resolve(name, port);
  auto resolved = co_await std::move(lookup);
  // No address at all would leave nothing checked to connect to: it is no pass.
  if (!resolved || resolved->empty()) {
    co_return std::unexpected(
        connect_error(ConnectorErrorKind::unreachable, fmt::format("'{}' could not be found from this computer.", name)));
  }
  for (const auto& endpoint : *resolved) {
    if (!check_destination_address(endpoint.address())) {
      co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::hostRefused));
    }
  }
  co_return std::move(*resolved);
}

}  // namespace qvr::connect
