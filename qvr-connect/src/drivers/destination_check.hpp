#pragma once
// The two checks made before a session to a source is opened: where a connection may go, and the
// ODBC connection string an ODBC source is opened with.
//
// Where: every address a source's host name resolves to is checked, and a connection is refused
// when any is refused (`hostRefused`, the kind's standard sentence): cloud metadata services and
// reserved ranges may never be reached from the desktop; loopback and private networks may.
//
// The ODBC string: built from the connection's data source name or connection string and its
// sign-in. A connection string is refused when it carries its own password (the password belongs
// in the credential store), and when it would make the driver manager load a library from a path
// or read or write a file data source (`DRIVER` with a path, `FILEDSN`, `SAVEFILE`): a connection
// that came with a report file must not run code or touch files on this computer. The built
// string holds the password, so it is a `SecretBytes` and is never logged.
//
// Pure functions, safe from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/host_resolver.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// Whether a connection may go to `address`. Refused: IPv4 0.0.0.0/8, 192.0.0.0/24,
/// 198.18.0.0/15, 224.0.0.0 and above, and the metadata addresses 169.254.169.254, 169.254.170.2
/// and 100.100.100.200; IPv6 ::, ff00::/8, 0100::/16, 2001:db8::/32 and the metadata address
/// fd00:ec2::254. An IPv6 address that carries an IPv4 address the network delivers to is judged
/// as that IPv4 address: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d, but :: and ::1),
/// NAT64 (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48). Everything else is
/// allowed, loopback, private networks and the rest of 169.254.0.0/16 and 100.64.0.0/10 among
/// them.
[[nodiscard]] bool check_destination_address(const boost::asio::ip::address& address) noexcept;

/// The addresses of the server name `name` (already trimmed, not empty) with `port`, resolved once
/// through `resolver` and every one checked, in the resolver's order: the only addresses a
/// connection to `name` may then go to. Errors: a failed lookup or one without any address,
/// `unreachable` "'{name}' could not be found from this computer." (the resolver's own text is
/// not shown); any address refused, `hostRefused` with the kind's sentence. `resolver` is
/// borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<platform::ResolvedAddresses, ConnectorError>>
resolve_checked_addresses(std::string name, std::uint16_t port, platform::HostResolver& resolver);

/// The ODBC connection string of `connection`, signing in with `secret` (the stored password):
/// - "DSN={name};" for a data source name that is not blank (trimmed); else the trimmed
///   connection string with ";" added when it does not end with one;
/// - then, for a password credential, "UID={user};PWD={password};", the secret's bytes read as
///   UTF-8 (`require_password`, which refuses bytes that are not).
/// A name, user or password is written in braces only when it holds one of "[]{}(),;?*=!@", is
/// empty or starts or ends with a blank: psqlODBC takes braces around a user name as part of it,
/// and a data source name in braces is found by neither it nor the driver manager.
/// Errors, all `invalidInput` but the authFailed one: neither a data source name nor a connection
/// string, "Enter an ODBC data source name or a connection string."; a connection string holding
/// "pwd=" or "password=" in any letter case, or an attribute whose key, blanks around it
/// dropped, is "PWD" or "Password" in any letter case (a value in braces, with "}}" for "}", holds
/// no key), "Leave the password out of the connection string; enter it in the sign-in step."; a
/// secret that is not UTF-8, as `require_password` refuses it; a `DRIVER` value holding "/" or "\", or a `FILEDSN` or
/// `SAVEFILE` key, "Name a driver registered with the ODBC driver manager; file paths, FILEDSN
/// and SAVEFILE are not accepted."; a data source name, user name or password holding "}", which
/// psqlODBC cannot read back from braces, "ODBC user names, passwords and data source names cannot
/// hold '}'."; a password credential without a secret, `authFailed` "Enter the password for
/// {user}.". No message holds the secret.
[[nodiscard]] std::expected<platform::SecretBytes, ConnectorError> build_odbc_connection_string(
    const tabrix::core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret);

}  // namespace qvr::connect
