#pragma once
// Opening a session on a PostgreSQL source through libpq, and the session it gives.
//
// Every option libpq gets is set here, as keyword arrays (never a connection text that could be
// read for further keywords), and none is left to libpq's files or defaults where they could
// change the outcome:
// - libpq connects to the address the destination check passed (`hostaddr`), never resolving the
//   name again; the name is kept as `host`, which TLS sends as the server name and verifies;
// - TLS is required, 1.2 at the least: the connection fails rather than go on in plain text or
//   an older TLS, and GSS encryption, which would replace TLS, is off;
// - the root file is the connection's own choice (below), and the client certificate, its key and
//   the password file are paths that cannot exist, so ~/.postgresql and ~/.pgpass never take part;
// - a database name is sent as the literal name, never read as a connection text;
// - the application name is "Quorvia Desktop"; each attempt has `connect_timeout` (20 s).
//
// The TLS decision of the connection's settings (`tls_client_config`) becomes libpq's mode:
// trusting any certificate → "require"; a pin → "require", and the server's certificate is
// compared with the pin after the TLS handshake and before the startup packet, so that a server
// that fails the pin has seen no user name and no password; the roots of `caPem` → "verify-full"
// with a root file that holds only those certificates; the system roots → "verify-full" with a
// root file of the system's anchors. A root file lives in a private folder (0700, the file 0600)
// only until the connection is made.
//
// The password is held in a `SecretBytes` and wiped when the opening ends; libpq keeps a copy of
// its own in the connection, which this program cannot wipe, until the session is dropped.
//
// Once signed in, one batch puts the session in its known state: read-only unless writes are
// allowed, time zone UTC, dates "ISO, YMD", one extra float digit.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/postgres/postgres_client.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// What the opening of a PostgreSQL session may be told besides the connection.
struct PostgresOpenOptions {
  /// The time allowed to each address, from its TCP connect to the end of the sign-in.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  /// The clock the time limits run on; the machine's when none.
  std::shared_ptr<platform::Clock> clock;
  /// What the names of the session's kept statements are drawn from; `platform::secure_token_source`
  /// when none.
  std::shared_ptr<platform::TokenSource> names;
  /// The time a read's cancel request (sent when its receiver is gone) allows the server to take
  /// it; past it the connection is closed (`PostgresClient::stream_prepared`).
  std::chrono::milliseconds cancel_timeout = std::chrono::seconds(15);
};

/// The application name the server is told.
inline constexpr std::string_view kPostgresApplicationName = "Quorvia Desktop";

/// The statement that makes every transaction of a session start read-only (54 characters).
inline constexpr std::string_view kPostgresReadOnlyStatement = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY; ";
/// The settings every session gets (77 characters).
inline constexpr std::string_view kPostgresSessionSettings =
    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET extra_float_digits = 1;";

/// The batch a new session runs: the read-only statement unless `writes_allowed`, then the
/// settings.
[[nodiscard]] std::string postgres_session_batch(bool writes_allowed);

/// A path that cannot exist (a file below a device), for the files libpq must not find.
inline constexpr std::string_view kPostgresNoFile = "/dev/null/none";

/// libpq's TLS mode for `trust`: "require" for trusting any certificate and for a pin,
/// "verify-full" for roots.
[[nodiscard]] std::string_view postgres_ssl_mode(const TlsTrust& trust);

/// One keyword and its value for libpq.
using PostgresOption = std::pair<std::string, std::string>;

/// The options of one connect attempt to `address` (an IP literal), in a fixed order, without the
/// password, which the opening adds from its `SecretBytes` last: `host` (the connection's host),
/// `hostaddr`, `port` (`port`, or 5432 for 0), `user`, `dbname` (`database`, or `user`, the
/// server's default, when it is empty), `application_name`, `sslmode`, `sslrootcert` (`root_file`, or
/// `kPostgresNoFile` when empty), `sslcert`, `sslkey`, `passfile` (`kPostgresNoFile`),
/// `gssencmode` "disable", `ssl_min_protocol_version` "TLSv1.2", `connect_timeout` (whole
/// seconds, at least 1), then libpq's defaults for the keywords it would otherwise read from the
/// environment: `options` " ", `target_session_attrs` "any", `channel_binding` "prefer",
/// `sslsni` "1", `sslcompression` "0", `sslcrl` (`kPostgresNoFile`), `ssl_max_protocol_version`
/// "TLSv1.3".
[[nodiscard]] std::vector<PostgresOption> postgres_connect_options(const tabrix::core::ConnectionSpec& settings,
                                                                   std::string_view user, std::string_view address,
                                                                   std::string_view ssl_mode,
                                                                   std::string_view root_file,
                                                                   std::chrono::milliseconds connect_timeout);

/// A statement made ready for the server: each "@name" of a known parameter rewritten to
/// "$n::text::<type>" (`postgres_type_name`), and one text per placeholder, in their order
/// (`postgres_array_text`; none binds NULL).
struct PostgresStatement {
  std::string text;
  std::vector<std::optional<std::string>> values;
  friend bool operator==(const PostgresStatement&, const PostgresStatement&) = default;
};

/// `sql` with its named parameters rewritten by `rewrite_named_parameters` in the PostgreSQL
/// style (names matched exactly, the later of two parameters of one name, a name used twice
/// numbered twice), and their bound texts.
[[nodiscard]] PostgresStatement prepare_statement_parameters(std::string_view sql, std::span<const SqlParam> params);

/// How the statement a read runs gives its columns: each cast to text, or as the text gives them.
enum class PostgresReadColumns : std::uint8_t { CastToText, AsGiven };

/// The statement a read runs: "SELECT " and, for each of `columns`, its quoted name, "::text AS "
/// (" AS " for `AsGiven`) and the quoted name again, joined by ", ", then " FROM (", `text` and
/// ") AS qvr_read". A name `quote_identifier` refuses is the error.
[[nodiscard]] std::expected<std::string, ConnectorError> postgres_read_statement(
    std::string_view text, std::span<const qvr::connect::ColumnDescription> columns,
    PostgresReadColumns form = PostgresReadColumns::CastToText);

/// The type word of a described result column of the server type `oid`, for the built-in types
/// the connector knows; none for any other, whose name the server is asked for.
[[nodiscard]] std::optional<std::string_view> postgres_type_word(std::uint32_t oid);

/// A session on one PostgreSQL database. It holds the connection's handle and nothing else;
/// dropping the session closes the connection.
///
/// A read streams its statement row by row (`PostgresClient::stream_prepared`), capped by a LIMIT
/// of the row cap, so that the server makes rows while the consumer takes them; a gone receiver
/// cancels the query, and the read returns with the connection ready for the next operation (or,
/// when the server does not take the cancel within `PostgresOpenOptions::cancel_timeout`, with
/// `timeout` and the connection closed).
class PostgresSession final : public SourceSession {
 public:
  explicit PostgresSession(std::shared_ptr<PostgresClient> client);
  ~PostgresSession() override;

  /// The handle every operation goes through.
  [[nodiscard]] PostgresClient& client() noexcept { return *client_; }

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
  std::shared_ptr<PostgresClient> client_;
};

/// Opens a session on the PostgreSQL database `connection` names, signing in with `secret` (the
/// stored password; its bytes read as UTF-8, refused when they are not), over the first
/// of `addresses` (the checked ones, in order) that connects; read-only unless `writes_allowed`.
///
/// Errors, each before anything is sent: a credential other than a password one is
/// `operationNotAllowed` "PostgreSQL connections sign in with a user name and password."; no
/// secret is `authFailed` "Enter the password for {user}."; TLS settings that cannot be used fail
/// as `tls_client_config` says; no address is `unreachable` "'{host}' could not be found from this
/// computer.". Then each address is tried in turn with the time limit; the last failure is
/// returned, mapped by `postgres_error_to_connect_error` (a pin that does not match is
/// `tlsUntrusted` with the server's certificate). A failing session batch fails the opening.
/// `connection` and `secret` are borrowed until completion.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<PostgresSession>, ConnectorError>>
open_postgres_session(const tabrix::core::Connection& connection,
                      std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
                      platform::ResolvedAddresses addresses, PostgresOpenOptions options = {});

}  // namespace qvr::connect
