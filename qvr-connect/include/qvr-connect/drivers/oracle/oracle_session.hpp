#pragma once
// Opening a session on an Oracle source through an `OracleBinding`, and the session it gives.
//
// The client blocks the calling thread, so every call on a connection runs on the blocking pool
// the runtime gives (`OracleOpenOptions::pool`) as one call under the session's lock
// (`run_locked_call`): an operation dropped by its caller stops only its waiting, and a call that
// ends abnormally breaks the lock, after which every operation that needs the client answers
// `unknown` without reaching it.
//
// The connect string is always TLS ("tcps://"), and it is formed only from parts that were checked:
// the host must be a DNS name or an IP literal and the service name letters, digits and "._-$#",
// since a service name such as "X?ssl_server_dn_match=no" from a carried connection record would
// otherwise change the client's TLS checks.
//
// Where the client checks no name against the certificate (a pin), it is handed the addresses
// `connect_source` resolved and checked (`OracleOpenOptions::addresses`), tried in turn while the
// server is unreachable, and never resolves the name again; otherwise it is given the name, which
// its check of the certificate needs, and resolves it itself. Either way the address it reached
// (`OracleConnection::peer_address`) is checked (`check_destination_address`) once it is connected
// and before the session statements: a name that gives the client another address than it gave
// the check cannot take the session to a refused one.
//
// A certificate the connection trusts (`caPem`, or `pinnedPem` when a thumbprint comes with it) is
// handed to the client as a one-file wallet, "ewallet.pem", in a folder "qvr-wallet-" and 32
// hexadecimal digits of the temporary folder, made exclusively with mode 0700 (a name already
// taken, a planted link among them, fails the opening and is never followed), its file created
// exclusively with mode 0600. The folder lives as long as the session and is removed with it, and
// on every failure of the opening. A pin is a pin, as for the other drivers: the pinned PEM's
// certificate must be the one the thumbprint names (`pinned_certificate`), checked before anything
// is written or connected, and that certificate alone is the wallet, trusted with the server's
// name left unchecked.
//
// The password is held in a `SecretBytes`, wiped once the connect returns; the client keeps what
// copy it needs, which this program cannot wipe.
//
// Once connected, the session's date, timestamp and number formats are fixed, its time zone is UTC
// and, unless writes are allowed, its transaction is read-only. Every value is bound as text; where
// Oracle must see a number or a date, the placeholder is wrapped in a conversion
// (`oracle_statement_binds`).

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "platform/private_folder.hpp"
#include "platform/random.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/oracle/oracle_binding.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// The connector's error for a failure of the Oracle client. A text holding "DPI-1047" or
/// "DPI-1072" (no usable 64-bit client library) is `clientMissing` "Oracle Instant Client (19 or
/// later, 64-bit) is not installed. Install it from Oracle's website and restart the app." with no
/// code. Otherwise the kind follows the number (904, 942 `shapeChanged`; 1005, 1017, 28000, 28001
/// `authFailed`; 1013 `timeout`; 1031, 1045 `permissionDenied`; 12170, 12514, 12541, 12543, 12545
/// `unreachable`; 28759, 28860, 29003, 29024, 29039 `tlsUntrusted`; any other `unknown`) with the
/// kind's sentence, and the code is "ORA-" and the number with at least five digits; a number of 0
/// (or below) gives `unknown` with no code. The client's text never reaches the message.
[[nodiscard]] ConnectorError oracle_error_to_connect_error(const OracleClientError& error);

/// One connected Oracle connection and the lock its calls hold (`run_locked_call`).
class OracleLink {
 public:
  explicit OracleLink(std::unique_ptr<OracleConnection> connection) noexcept : connection_(std::move(connection)) {}
  OracleLink(const OracleLink&) = delete;
  OracleLink& operator=(const OracleLink&) = delete;

  /// Used only under the lock.
  [[nodiscard]] OracleConnection& connection() const noexcept { return *connection_; }
  [[nodiscard]] std::mutex& lock() noexcept { return lock_; }
  /// Under the lock: whether a call ended abnormally while holding it.
  [[nodiscard]] bool& broken() noexcept { return broken_; }

 private:
  std::unique_ptr<OracleConnection> connection_;
  std::mutex lock_;
  bool broken_ = false;
};

/// What the opening of an Oracle session is given besides the connection.
struct OracleOpenOptions {
  /// The runtime's pool every client call runs on; required.
  std::shared_ptr<platform::BlockingPool> pool;
  /// The client; `unavailable_oracle_binding` when none.
  std::shared_ptr<OracleBinding> binding;
  /// Where wallet folders are made; the system's temporary folder when none.
  std::optional<std::filesystem::path> temporary_folder;
  /// What the wallet folders' names are drawn from; `platform::secure_token_source` when none.
  std::shared_ptr<platform::TokenSource> names;
  /// The addresses the host name was resolved to and checked at (`connect_source`). Where the
  /// client checks no name (a pin), it is handed these, tried in turn, instead of the name;
  /// otherwise, and when there are none, it is given the name.
  platform::ResolvedAddresses addresses;
};

/// The session statements, run in this order after the connect; a write session skips every one
/// that begins with "SET TRANSACTION" (the last).
inline constexpr std::array<std::string_view, 6> kOracleSessionStatements{
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'",
    "ALTER SESSION SET NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF'",
    "ALTER SESSION SET NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM'",
    "ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'",
    "ALTER SESSION SET TIME_ZONE = 'UTC'",
    "SET TRANSACTION READ ONLY",
};

/// The text a value is bound as: a date "YYYY-MM-DD 00:00:00"; a date-time "YYYY-MM-DD HH:MM:SS",
/// its fraction dropped; a date-time with offset its UTC date and time in that form, the offset
/// and fraction dropped; any other value its `value_type_and_text` text ("true", "12.5").
[[nodiscard]] std::string parameter_bind_text(const SourceValue& value);

/// `sql` with every placeholder ":" `name` outside quoted runs replaced by `replacement`, where the
/// name is not followed by an ASCII letter, digit or "_" (":p1" is not ":p"); compared byte for
/// byte. The replacement is not scanned again. Comments and quoted runs are Oracle's, as
/// `rewrite_named_parameters` reads them (q'[…]' included).
[[nodiscard]] std::string replace_bind_placeholder(std::string_view sql, std::string_view name,
                                                   std::string_view replacement);

/// Whether a statement is a read or a write-back statement, which bind booleans differently.
enum class OracleBindUse : std::uint8_t {
  Read,       ///< a boolean binds "true" or "false", its placeholder unwrapped
  Statement,  ///< a boolean binds "1" or "0" inside "TO_NUMBER(:p)"
};

/// A statement as it is sent: its text with the conversions in place, and one bind per parameter.
struct OracleStatement {
  std::string sql;
  std::vector<OracleBind> binds;
  friend bool operator==(const OracleStatement&, const OracleStatement&) = default;
};

/// `sql` and `params` made ready to send: each parameter, in order, bound by its name as text
/// (`parameter_bind_text`; a NULL binds none) and its placeholders wrapped by its kind (a typed
/// NULL's by its column kind): integers, decimals and floats (and booleans of a `Statement`) in
/// "TO_NUMBER(:p)", dates and date-times with or without offset in "TO_DATE(:p, 'YYYY-MM-DD
/// HH24:MI:SS')", others unchanged. A decimal too wide for `Decimal` is bound as its text like a
/// number. A list anywhere is `invalidInput` "Oracle has no list parameters; send the list
/// delimited.".
[[nodiscard]] std::expected<OracleStatement, ConnectorError> oracle_statement_binds(
    std::string_view sql, std::span<const SqlParam> params, OracleBindUse use);

/// A session on one Oracle connection. Dropping it closes the connection on the pool, once a call
/// still running there has ended, and removes its wallet folder at once (the client reads the
/// wallet only while it connects).
class OracleSession final : public SourceSession {
 public:
  OracleSession(std::shared_ptr<const platform::PrivateFolder> wallet, std::shared_ptr<OracleLink> link,
                std::shared_ptr<platform::BlockingPool> pool);
  ~OracleSession() override;

  /// The folder of the session's wallet; none when no certificate was written.
  [[nodiscard]] std::optional<std::filesystem::path> wallet_folder() const;
  [[nodiscard]] const std::shared_ptr<OracleLink>& link() const noexcept { return link_; }
  [[nodiscard]] platform::BlockingPool& pool() const noexcept { return *pool_; }

  /// "SELECT USER FROM DUAL"'s first cell; "" without one.
  SessionResult<std::string> current_user() override;
  /// None, at once: the service names the database.
  SessionResult<std::vector<std::string>> list_databases() override;
  /// The tables and views of `ALL_OBJECTS` in owner and name order, without Oracle-maintained
  /// schemas and dropped objects ("BIN$"); rows that make no valid object name are left out.
  SessionResult<std::vector<SourceObject>> list_database_objects() override;
  /// The columns of the table or view `object` names by its schema and name, matched exactly
  /// (no case folding); none without a schema, for a procedure, and unless exactly one object of
  /// that name has the kind asked for.
  SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(const tabrix::core::ObjectRef& object,
                                                                               tabrix::core::ObjectKind kind) override;
  /// Runs the statement (":name" placeholders) with `oracle_statement_binds` of `Read`, handing on
  /// each row's texts from the pool thread, which waits while the channel is full, and stopping
  /// once `row_cap` rows were handed on (at once for a cap of 0) or the consumer is gone.
  SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) override;
  /// Succeeds at once: Oracle opens the transaction with the first statement that changes data.
  SessionResult<void> begin_write() override;
  /// The rows the client reports the statement affected; never commits. A list value is refused
  /// before the client is called.
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override;
  SessionResult<void> commit() override;
  SessionResult<void> rollback() override;

 private:
  // The wallet goes last, once the connection has been let go of.
  std::shared_ptr<const platform::PrivateFolder> wallet_;
  std::shared_ptr<platform::BlockingPool> pool_;
  std::shared_ptr<OracleLink> link_;
};

/// Runs `sql` with `params` (each bound as text) on the session's connection and gives every
/// row's texts (a NULL and a value the client cannot write as text both none). For the small
/// dictionary queries only: the whole result is held. Failures are `oracle_error_to_connect_error`
/// of the client's, or `unknown` when the call ends abnormally.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> oracle_query_text_rows(
    OracleSession& session, std::string sql, std::vector<OracleBind> params);

/// `invalidInput` "The Oracle host or service name is not valid." unless `host` is a DNS name or an
/// IP literal and `service` a service name of letters, digits and "._-$#": the two are written into
/// the connect string, where anything else could change its settings.
[[nodiscard]] std::optional<ConnectorError> oracle_names_refusal(std::string_view host, std::string_view service);

/// Connects through `binding`, checks the address the connection reached and runs the session
/// statements (`kOracleSessionStatements`, the last skipped when `writes_allowed`); blocks. A
/// failing connect or statement is `oracle_error_to_connect_error` of it; an address that
/// `check_destination_address` refuses, or none, is `hostRefused` with the kind's sentence. After
/// a failure the later statements are not run and the connection is closed. `password` is wiped
/// before it returns.
[[nodiscard]] std::expected<std::unique_ptr<OracleConnection>, ConnectorError> connect_oracle_blocking(
    OracleBinding& binding, const std::string& user, platform::SecretBytes password, const std::string& connect_string,
    bool writes_allowed);

/// Opens a session on the Oracle service `connection` names, signing in with `secret`; read-only
/// unless `writes_allowed`. The port is 1521 for 0.
///
/// Errors, each before the client is called: no pool, `unknown`; a credential other than a
/// password one, `operationNotAllowed` "Oracle connections sign in with a user name and
/// password."; `trustServerCertificate` set, `operationNotAllowed` "Oracle's client always checks
/// the server's certificate. Turn off Trust server certificate and trust the certificate the test
/// shows instead."; a host or service name that is not valid, `invalidInput` "The Oracle host or
/// service name is not valid."; no secret, `authFailed` "Enter the password for {user}."; a pinned
/// PEM that is not the certificate its thumbprint names, as `pinned_certificate` refuses it; a
/// wallet that cannot be written, `unknown`. Then the errors of `connect_oracle_blocking`, of the
/// last address tried when there are several. Nothing stays
/// behind a failure. `connection` and `secret` are borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<OracleSession>, ConnectorError>> open_oracle_session(
    const tabrix::core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret,
    bool writes_allowed, OracleOpenOptions options);

}  // namespace qvr::connect
