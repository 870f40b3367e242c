#pragma once
// Opening a session on a MySQL or MariaDB source through MariaDB Connector/C, and the session it
// gives.
//
// Connector/C's calls block, so every one of them runs on the blocking pool the runtime gives,
// never on a thread that runs coroutines; the session's calls hold its connection one at a time,
// so that a call left running by an abandoned operation never overlaps the next operation's.
//
// The options set, and none left to option files (which are never read) or defaults that could
// change the outcome:
// - TCP always, also for "localhost", which the library would otherwise take as its local socket;
// - TLS required (`MYSQL_OPT_SSL_ENFORCE`): a server without TLS is refused;
// - no `LOAD DATA LOCAL INFILE` (a server could ask for any file this user can read) and no
//   multi-statement texts;
// - `CLIENT_FOUND_ROWS` for write sessions, so that an UPDATE reports the rows it matched, also
//   those it set to the values they had, which the write run counts;
// - the character set utf8mb4; a connect time limit of 20 s; a limit on each wait for the server
//   (an hour, the longest a read may run) and on each send (a minute).
//
// The TLS decision (`mysql_tls_options`): trusting any certificate verifies nothing; a pin is a
// pin: the pinned PEM must be the certificate the thumbprint names, checked before any connection,
// and the library compares the server's certificate with it during the handshake, before it signs
// in (it compares SHA-1 fingerprints only, of the certificate that the SHA-256 check vouched for);
// otherwise the server's chain and name are verified against the system's roots, with `caPem`'s
// certificates added to them. A root file lives in a private folder only until the connection is
// made.
//
// Where TLS checks no name, the library connects to the addresses that were resolved and checked
// before it; where it checks the name, the library resolves the name itself. Either way the
// address it connected to is checked (`check_destination_address`) once it is connected and before
// the session's statements; a refused one is closed at once.
//
// The password is held in a `SecretBytes`, kept with the connection (which needs it to stop a
// query, below) and wiped when the session's connection goes; the library keeps a copy of its own
// in the connection, which this program cannot wipe, until the session is dropped.
//
// Once signed in, the session is made read-only unless writes are allowed, and its time zone is
// "+00:00", so date-time values read and written are UTC.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

class MySqlConnection;

inline constexpr std::chrono::seconds kMySqlReadTimeout{3600};
inline constexpr std::chrono::seconds kMySqlWriteTimeout{60};

/// What the opening of a MySQL session may be told besides the connection.
struct MySqlOpenOptions {
  /// The runtime's pool every library call runs on; required. Its owner joins it before the
  /// io_context the sessions run on ends, so that no call outlives the executor it finishes on.
  std::shared_ptr<platform::BlockingPool> pool;
  /// The time allowed from the start of the connect to the end of the sign-in.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  /// The clock the time limit runs on; the machine's when none.
  std::shared_ptr<platform::Clock> clock;
  /// How long any one wait for the server's answer may last, the sign-in's included: a server
  /// that goes quiet would otherwise hold a pool thread, and every later call of the session
  /// behind the connection's lock, for ever. As long as the longest read is allowed to run, since
  /// a query's first row may come only after the server has sorted everything.
  std::chrono::seconds read_timeout = kMySqlReadTimeout;
  /// How long one send may wait for the server to take the bytes.
  std::chrono::seconds write_timeout = kMySqlWriteTimeout;
  /// The addresses the host name was resolved to and checked at (`connect_source`). Where TLS
  /// checks no name (any certificate trusted, or a pin), the library is handed these, tried in
  /// turn, instead of the name it would resolve again; otherwise, and when there are none, it is
  /// given the name, which the certificate's check needs.
  platform::ResolvedAddresses addresses;
};

/// The statement that makes every transaction of a read session read-only.
inline constexpr std::string_view kMySqlReadOnlyStatement = "SET SESSION TRANSACTION READ ONLY";
/// The statement every session runs last.
inline constexpr std::string_view kMySqlTimeZoneStatement = "SET time_zone = '+00:00'";

/// How the library checks the server's certificate.
struct MySqlTlsOptions {
  /// Verify the chain against `roots_pem` and the server name against the host.
  bool verify = false;
  /// The trusted roots' PEM text, for the root file; empty when nothing is verified.
  std::string roots_pem;
  /// The SHA-1 fingerprint the server's certificate must have (40 lower-case hexadecimal digits).
  std::optional<std::string> fingerprint;
  friend bool operator==(const MySqlTlsOptions&, const MySqlTlsOptions&) = default;
};

/// The TLS decision of `settings`, the first rule that applies: `trust_server_certificate`
/// verifies nothing; `pinned_pem` and `pinned_thumbprint` both present pin the PEM's first
/// certificate, whose SHA-256 must equal the normalised thumbprint (else `tlsUntrusted` with its
/// sentence; a PEM that cannot be read fails as `read_ca_certificates` says); a `ca_pem` that is
/// not blank verifies against the system's roots and its certificates; otherwise the system's
/// roots. Errors of a `ca_pem` are those of `tls_client_config`.
[[nodiscard]] std::expected<MySqlTlsOptions, ConnectorError> mysql_tls_options(
    const tabrix::core::TlsSettings& settings);

/// The type word of a described result column by the protocol's type code: "decimal", "tinyint",
/// "smallint", "int", "float", "double", "timestamp", "bigint", "mediumint", "date", "time",
/// "datetime", "year", "json", "decimal" for 246; "varchar" for every other code.
[[nodiscard]] std::string_view mysql_column_type_name(unsigned code) noexcept;

/// A catalog cell as a count: none for NULL and for a text that is not a whole number of 64
/// bits (an optional sign and digits only); a value above 2147483647 is 2147483647.
[[nodiscard]] std::optional<std::int32_t> cell_as_int32(const std::optional<std::string>& cell);

/// A session on one MySQL or MariaDB database. Dropping it closes the connection, on the pool,
/// once a call still running there has ended; it keeps the pool until then.
///
/// A read is prepared and executed with its values bound by position, and its rows fetched
/// unbuffered, a batch at a time on the pool, each row handed over as its cells' texts
/// (`mysql_value_text`) before the next batch is fetched. A read that ends before its result does
/// (its consumer gone, its row cap reached, the read dropped) has the server stop its query
/// ("KILL QUERY" on a connection of its own, with the session's settings and account) before the
/// next call, so that the rest is never read; when that connection cannot be made, the session's
/// connection is ended instead, and every later operation fails with `unknown` "The connection was
/// closed to stop a read that ended early; connect again.". Reads and statements compare the
/// server's count of "?" markers with the values bound and refuse a mismatch, so that values never
/// shift between markers.
class MySqlSession final : public SourceSession {
 public:
  MySqlSession(std::string database, std::shared_ptr<MySqlConnection> connection,
               std::shared_ptr<platform::BlockingPool> pool);
  ~MySqlSession() override;

  /// The database the session was opened on; empty for the account's default.
  [[nodiscard]] const std::string& database() const noexcept { return database_; }

  SessionResult<std::string> current_user() override;
  SessionResult<std::vector<std::string>> list_databases() override;
  SessionResult<std::vector<SourceObject>> list_database_objects() override;
  SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(const tabrix::core::ObjectRef& object,
                                                                               tabrix::core::ObjectKind kind) override;
  SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) override;
  SessionResult<void> begin_write() override;
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override;
  SessionResult<void> commit() override;
  SessionResult<void> rollback() override;
  SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> describe_query(
      const std::string& sql, const std::vector<SqlParam>& params) override;

 private:
  std::string database_;
  // Before the connection, so that the connection's close is posted before the pool may be joined.
  std::shared_ptr<platform::BlockingPool> pool_;
  std::shared_ptr<MySqlConnection> connection_;
};

/// Opens a session on the MySQL or MariaDB database `connection` names, signing in with `secret`
/// (its bytes read as UTF-8, refused when they are not); read-only unless
/// `writes_allowed`. The library connects to `connection.settings.host`, or to `options.addresses`
/// as that member says, and the port (3306 for 0).
///
/// Errors, each before anything is sent: a credential other than a password one is
/// `operationNotAllowed` "MySQL connections sign in with a user name and password."; no secret is
/// `authFailed` "Enter the password for {user}."; TLS settings that cannot be used fail as
/// `mysql_tls_options` says. Then: not signed in within the time limit, `timeout`; a failure of
/// the library, `mysql_error_to_connect_error`; a connected address that
/// `check_destination_address` refuses, `hostRefused`; a failing session statement fails the
/// opening. Without `options.pool`, `unknown` before anything is done. `connection` and `secret`
/// are borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<MySqlSession>, ConnectorError>> open_mysql_session(
    const tabrix::core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret,
    bool writes_allowed, MySqlOpenOptions options = {});

}  // namespace qvr::connect
