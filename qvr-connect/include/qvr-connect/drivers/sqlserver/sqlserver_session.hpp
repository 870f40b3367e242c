#pragma once
// Opening a session on a SQL Server source through the program's own TDS client, and the session
// it gives.
//
// The opening connects its own TCP socket, to the addresses `connect_source` checked and in the
// resolver's order, never to a new resolution of the name: a name that changes between the check
// and the connect cannot lead the connection to an address that was never checked. The TCP
// connect has 20 s, then the handshake (PRELOGIN, TLS, login) has the configuration's handshake
// time-out (15 s); the time of both runs on the options' clock. Encryption is always required:
// the server must do TLS. A session not opened for writing asks for read-only application intent.
//
// The password goes into a `SecretBytes`, from there into the login message, and every buffer
// that held it is wiped; nothing else keeps a copy.
//
// The session is the signed-in connection and nothing else; every operation borrows it alone, one
// at a time. The catalog operations and the object description run the catalog's own
// statements (sqlserver_catalog.hpp); reads, statements and the write transaction are here.
//
// Reads run the prepared statement through sp_executesql with "@P1"… for its parameters and hand
// on the rows of its first result set only, converting and sending one row at a time, so a slow
// consumer holds the read back and nothing is collected. The row cap is tested after each row is
// handed over (a cap of 0 still lets the first row through); a consumer that goes away ends the
// read, its last offered row still counted. The unread rest of an answer is dropped by the next
// request on the connection.
//
// A read that asks to be rolled back runs between "BEGIN TRANSACTION;" and "IF @@TRANCOUNT > 0
// ROLLBACK TRANSACTION;", the rollback also after a failed read. A read may EXEC a procedure
// whose effects no rollback undoes (a call to a linked server, a sent mail): the rollback covers
// what the transaction covers. A read dropped before it ends leaves the transaction open until
// the session is dropped.
//
// A write begins with "SET XACT_ABORT ON; BEGIN TRANSACTION;", so that the server rolls the whole
// transaction back when a statement fails; `rollback` is the guarded rollback, which succeeds when
// the server already rolled back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tesmark/client/config.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/client/run_query.hpp"

namespace qvr::connect {

/// The application name the server is told.
inline constexpr std::string_view kSqlServerApplicationName = "Quorvia Desktop";

/// The statements of the rolled-back read and of the write transaction.
inline constexpr std::string_view kSqlServerBeginRead = "BEGIN TRANSACTION;";
inline constexpr std::string_view kSqlServerBeginWrite = "SET XACT_ABORT ON; BEGIN TRANSACTION;";
inline constexpr std::string_view kSqlServerCommit = "COMMIT TRANSACTION;";
inline constexpr std::string_view kSqlServerRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;";

/// What the opening of a SQL Server session may be told besides the connection.
struct SqlServerOpenOptions {
  /// The time allowed to the TCP connect, over every address.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  /// The clock both time limits, and the client's command time-out, run on; the machine's when
  /// none.
  std::shared_ptr<platform::Clock> clock;
};

/// The client's configuration for `connection`, set in this order: host (exactly as written),
/// port (1433 for 0), database (only when not empty), application name, encryption required,
/// read-only intent unless `writes_allowed`, then the first TLS rule that applies
/// (`trust_server_certificate`: any certificate; a pinned thumbprint not blank once trimmed: the
/// pin, its hexadecimal digits only, lower-cased; a `ca_pem` not blank: the PEM added to the
/// system's roots; else the system's roots), then the sign-in. The instance name and the TLS mode
/// are not read.
///
/// Errors: credential `none`, `invalidInput` "SQL Server needs a sign-in."; `integrated`,
/// `operationNotAllowed` "Integrated sign-in to SQL Server needs Windows; sign in with a user name
/// and password." (this platform has no security package); a password credential without a
/// secret, `authFailed` "Enter the password for {user}.".
[[nodiscard]] std::expected<tesmark::Config, ConnectorError> sqlserver_config(
    const tabrix::core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret,
    bool writes_allowed);

/// A session on one signed-in SQL Server connection. Dropping it closes the connection. Every
/// operation runs on one strand of `executor`, so that a command's deadline and its reads never run
/// at once on two threads of a shared event loop.
class SqlServerSession final : public SourceSession {
 public:
  SqlServerSession(tesmark::Connection connection, boost::asio::any_io_executor executor);
  ~SqlServerSession() override;

  /// The connection every operation borrows.
  [[nodiscard]] tesmark::Connection& connection() noexcept { return connection_; }

  SessionResult<std::string> current_user() override;
  SessionResult<std::vector<std::string>> list_databases() override;
  SessionResult<std::vector<SourceObject>> list_database_objects() override;
  SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(const tabrix::core::ObjectRef& object,
                                                                               tabrix::core::ObjectKind kind) override;
  SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) override;
  SessionResult<void> begin_write() override;
  /// The rows the statement's batch affected, its counts added up. A list value is refused with
  /// `invalidInput` "SQL Server has no list parameters; send the list delimited." before anything
  /// is sent.
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override;
  SessionResult<void> commit() override;
  SessionResult<void> rollback() override;
  SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> describe_query(
      const std::string& sql, const std::vector<SqlParam>& params) override;

 private:
  tesmark::Connection connection_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

/// The statement's parameters as the client sends them: `sql` with every "@name" of a parameter
/// rewritten to "@P1", "@P2", … in order of appearance (a name used twice is bound twice; of two
/// parameters of one name the later), and one value per placeholder: a value as
/// `bind_param_value` converts it, a typed NULL of its kind's SQL type (text and unsupported
/// kinds NVARCHAR, integer BIGINT, decimal DECIMAL, float FLOAT, boolean BIT, date DATE,
/// dateTime DATETIME2, dateTimeOffset DATETIMEOFFSET, time TIME, guid UNIQUEIDENTIFIER), a decimal
/// too wide for the connector's decimal as a numeric of its digits. A list is refused with
/// `invalidInput` "SQL Server has no list parameters; send the list delimited."; a wide decimal
/// beyond 38 digits with `invalidInput` "The number has more than 38 digits.".
[[nodiscard]] std::expected<tesmark::Query, ConnectorError> sqlserver_statement(std::string_view sql,
                                                                               std::span<const SqlParam> params);

/// Opens a session on the SQL Server `connection` names, signing in with `secret`, over the first
/// of `addresses` (the checked ones, in the resolver's order) that accepts a TCP connection within
/// the connect time-out (no-delay set); read-only intent unless `writes_allowed`.
///
/// Errors: those of `sqlserver_config`, before any connection; no address, or none accepting,
/// `unreachable`; the connect time-out passing, `timeout`; the handshake not done within its
/// time-out, `unreachable`; a refused login, TLS failure or any other client error as
/// `sqlserver_error_to_connect_error` maps it. Nothing is retried; a failed opening leaves nothing
/// open. `connection` and `secret` are borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<SqlServerSession>, ConnectorError>>
open_sqlserver_session(const tabrix::core::Connection& connection,
                       std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
                       platform::ResolvedAddresses addresses, SqlServerOpenOptions options = {});

}  // namespace qvr::connect
