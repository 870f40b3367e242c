#pragma once
// Opening a session on a stored source connection: the one place that looks at the source type.
//
// For every type but ODBC, the server name is trimmed (white space at both ends, then every
// trailing "."), resolved once with the port (the type's standard port for 0), and every address
// it gives is checked (`check_destination_address`) before anything is sent; the driver is then
// handed exactly the checked addresses, so a name that resolves elsewhere a moment later cannot
// lead the connection to an address that was never checked. An ODBC source has no host: its data
// source or connection string says where it goes, and it is neither resolved nor checked here.
//
// Only the write-back run opens a session with writes allowed; every other caller opens it
// read-only. Nothing is retried. Dropping the opening at any point abandons it, and whatever the
// driver had opened goes with it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "qvr-connect/drivers/odbc/odbc_open_options.hpp"
#include "qvr-connect/drivers/oracle/oracle_session.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/drivers/sqlserver/sqlserver_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// What an opening needs besides the connection.
struct ConnectOptions {
  /// How host names are resolved; required (the program's is `platform::system_host_resolver`).
  std::shared_ptr<platform::HostResolver> resolver;
  /// The PostgreSQL driver's limits, which tests shorten.
  PostgresOpenOptions postgres;
  /// The ODBC driver's pool and environment; without a pool ODBC sources are not opened.
  OdbcOpenOptions odbc = {};
  /// The MySQL driver's pool and limits; without a pool MySQL sources are not opened. Its
  /// addresses are those this opening resolves and checks, whatever is given here.
  MySqlOpenOptions mysql = {};
  /// The Oracle driver's pool and client; without a pool Oracle sources are not opened. It is
  /// handed the trimmed server name, which the client resolves itself.
  OracleOpenOptions oracle = {};
  /// The SQL Server driver's limits and clock, which tests shorten.
  SqlServerOpenOptions sqlserver = {};
};

/// What the program opens sources with: the system's resolver, and the ODBC and MySQL drivers on
/// `pool`, the runtime's blocking pool. Oracle is given no pool, since this build carries no
/// Oracle client: its sources answer `clientMissing`.
[[nodiscard]] ConnectOptions program_connect_options(std::shared_ptr<platform::BlockingPool> pool);

/// The server name as it is resolved: `host` without white space at either end, then without its
/// trailing dots; empty when nothing is left.
[[nodiscard]] std::string_view trimmed_server_name(std::string_view host) noexcept;

/// Opens a session on `connection`, signing in with `secret` (the password kept for it, absent
/// when none is kept); read-only unless `writes_allowed`. `secret` and `connection` are borrowed
/// until completion.
///
/// Errors before the driver runs: a server name empty once trimmed, `invalidInput` "The server
/// name is empty."; a name that does not resolve or resolves to no address, `unreachable`
/// "'{name}' could not be found from this computer." (the trimmed name; the resolver's own text is
/// not shown); any resolved address refused, `hostRefused` with the kind's sentence. A driver's
/// failure is returned unchanged. Drivers this build does not have yet answer `clientMissing`
/// "This build cannot open {label} connections yet." with the type's display label, as do ODBC,
/// MySQL and Oracle when `options` gives the driver no pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<SourceSession>, ConnectorError>> connect_source(
    std::optional<std::span<const std::uint8_t>> secret, const tabrix::core::Connection& connection,
    bool writes_allowed, ConnectOptions options);

}  // namespace qvr::connect
