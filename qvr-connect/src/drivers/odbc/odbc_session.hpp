#pragma once
// Opening a session on a source reached through the ODBC driver manager, and the session it gives.
//
// The driver manager and its drivers block the calling thread, so the session never calls them
// from a coroutine: every operation packs its whole driver work into one call and hands it to
// `run_blocking`, which runs it on the blocking pool the runtime gives (`OdbcOpenOptions::pool`)
// under the connection's lock. The runtime owns that pool and destroys it, which waits for the
// calls still running, before the io_context those calls complete on; a session keeps the pool
// alive while it lives, and its connection is closed on the pool.
//
// A call dropped by its caller still runs to its end and holds the lock until then, so the next
// operation never meets a connection in the middle of another call. A call that ends abnormally
// (it throws: the driver answered outside what the call handles) breaks the lock for good: every
// later operation of the session that needs the driver answers `unknown` without reaching it,
// since nothing is known of the state the connection was left in.
//
// The connection string (`build_odbc_connection_string`: registered drivers and data sources
// only, no file paths, FILEDSN or SAVEFILE) lives in `SecretBytes`, also in its UTF-16 form, both
// wiped once the driver manager has read it; the driver keeps what it needs itself, which this
// program cannot wipe. Tracing is switched off on every connection before it connects, and the
// driver is never allowed to prompt. Read sessions run with automatic commit on (a driver that
// refuses the setting is still opened); write sessions with it off, so that the statements of a
// write form one transaction: a driver that cannot switch it off is not opened. A read session
// asks the driver for a read-only connection (`SQL_ATTR_ACCESS_MODE`); where the driver does not
// report that mode back (it may take it as a hint only) and names the product PostgreSQL, MySQL or
// MariaDB, the server is told to make the session read-only as the native drivers do. Neither
// failing stops the opening; for other products the source's permissions decide.
//
// Reads fetch 1,000 rows a call into a column-wise text buffer (at most 65,536 bytes a cell, cut
// beyond), hand them over from the pool thread (which waits while the row channel is full), and
// stop at the row cap without fetching further. Reads and statements compare the driver's count of
// "?" markers (`SQLNumParams`) with the values bound and refuse a mismatch, so that values never
// shift between markers.

#include <sql.h>
#include <sqlext.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "drivers/blocking_call.hpp"
#include "qvr-connect/drivers/odbc/odbc_open_options.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// The refusal of an opening without a driver manager: `clientMissing` "No ODBC driver manager is
/// installed (on macOS and Linux, install unixODBC).".
[[nodiscard]] ConnectorError odbc_driver_manager_missing();

/// The driver's login time-out, in seconds.
inline constexpr SQLULEN kOdbcLoginTimeoutSeconds = 20;
/// The longest a read may run on the source, in seconds.
inline constexpr SQLULEN kOdbcReadTimeoutSeconds = 3600;

/// One connected ODBC connection handle, disconnected and freed when its last owner lets go.
class OdbcConnection {
 public:
  explicit OdbcConnection(SQLHDBC handle, OdbcQuote quote = {}) noexcept : handle_(handle), quote_(quote) {}
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  [[nodiscard]] SQLHDBC handle() const noexcept { return handle_; }
  /// The driver's identifier quote, asked for once connected.
  [[nodiscard]] OdbcQuote quote() const noexcept { return quote_; }
  /// Held by each call for as long as it runs (`run_blocking`).
  [[nodiscard]] std::mutex& lock() noexcept { return lock_; }
  /// Under the lock: whether a call ended abnormally while holding it.
  [[nodiscard]] bool& broken() noexcept { return broken_; }

 private:
  SQLHDBC handle_;
  OdbcQuote quote_;
  std::mutex lock_;
  bool broken_ = false;
};

/// A session on one ODBC connection. Dropping it closes the connection on the pool, once a call
/// still running there has ended.
class OdbcSession final : public SourceSession {
 public:
  OdbcSession(std::shared_ptr<OdbcConnection> connection, std::shared_ptr<platform::BlockingPool> pool);
  ~OdbcSession() override;

  [[nodiscard]] const std::shared_ptr<OdbcConnection>& connection() const noexcept { return connection_; }
  [[nodiscard]] platform::BlockingPool& pool() const noexcept { return *pool_; }

  /// The product name the driver reports, with " (" the current catalog ")" when there is one.
  SessionResult<std::string> current_user() override;
  /// None, at once: the data source names the database.
  SessionResult<std::vector<std::string>> list_databases() override;
  /// The driver's tables and views (a type of "view" in any case is a view), in its order, at most
  /// 5,000; rows that make no valid object name are left out.
  SessionResult<std::vector<SourceObject>> list_database_objects() override;
  /// The columns the driver's catalog lists for the object (every schema's, for a name without
  /// one), `dataType` as "name (code)"; none when it lists none, and at once for a procedure.
  SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(const tabrix::core::ObjectRef& object,
                                                                               tabrix::core::ObjectKind kind) override;
  SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) override;
  /// Succeeds at once: the session's transaction is the connection's (automatic commit is off).
  SessionResult<void> begin_write() override;
  /// The rows the driver reports the statement affected; 0 when it cannot tell. A list value is
  /// refused with "ODBC has no list parameters; send the list delimited." before the driver runs.
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override;
  SessionResult<void> commit() override;
  SessionResult<void> rollback() override;
  /// The quote the driver names (`odbc_quote_of` its SQL_IDENTIFIER_QUOTE_CHAR).
  [[nodiscard]] OdbcQuote odbc_quote() const noexcept override;

 private:
  std::shared_ptr<OdbcConnection> connection_;
  std::shared_ptr<platform::BlockingPool> pool_;
};

/// Runs `call(connection)` on the session's pool under its connection's lock and gives its result
/// (`run_locked_call`): a call that throws, or any call after one did, gives `unknown` with the
/// kind's sentence and no code. The call owns what it uses: it may outlive the awaiting operation.
template <class T, class F>
boost::asio::awaitable<std::expected<T, ConnectorError>> run_blocking(OdbcSession& session, F call) {
  return run_locked_call<T>(session.pool(), session.connection(), std::move(call));
}

/// Opens a session on the ODBC source `connection` names, signing in with `secret` for a password
/// credential; automatic commit off when `writes_allowed`, else on. No name is resolved and no
/// address checked: the data source decides where the driver goes.
///
/// Errors: those of `build_odbc_connection_string`, before anything else; no pool in `options`,
/// `unknown`; no driver manager (now or at an earlier opening), `odbc_driver_manager_missing`; the
/// driver's refusal to connect or, for a write session, to switch automatic commit off, as
/// `odbc_or_oracle_error_to_connect_error` maps its SQLSTATE. `connection` and `secret` are
/// borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<OdbcSession>, ConnectorError>> open_odbc_session(
    const tabrix::core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret,
    bool writes_allowed, OdbcOpenOptions options);

}  // namespace qvr::connect
