/*
 * Opens a MySQL connection over TLS and serves a session on it: catalog listings and descriptions,
 * streamed reads, and statements run within a transaction. Opening turns the settings into a
 * connect job that runs on the blocking pool against a deadline, and the job sets the connection's
 * session state before handing it over. From then on the session's methods go through
 * `mysql_call`, which takes the connection's lock on a pool thread, so that calls sharing the
 * connection run one after another. Catalog queries and writes finish their statement within one
 * such call, while a read keeps its statement open across several calls, one per batch of rows. A
 * transaction is state of the connection on the server, so begin, statements and commit or
 * rollback must go to the same session in that order.
 */
#include "qvr-connect/drivers/mysql/mysql_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>

#include "mysql_connection.hpp"
#include "platform/deadline.hpp"
#include "platform/private_folder.hpp"
#include "platform/secret_bytes.hpp"
#include "drivers/destination_check.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "query/placeholders.hpp"
#include "text/trailing_semicolons.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "values/column_info.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

using MySqlOpened = std::expected<std::unique_ptr<MySqlSession>, ConnectorError>;
using MySqlConnected = std::expected<std::shared_ptr<MySqlConnection>, ConnectorError>;

// Rows fetched on the pool per call of a read: enough that a hop to the pool is a small part of
// a row's cost, few enough that a consumer sees rows soon.
constexpr std::size_t kMySqlReadBatch = 512;

// The account the server matched the sign-in to, which can differ from the user name that was
// sent.
constexpr std::string_view kMySqlCurrentUser = "SELECT CURRENT_USER()";
constexpr std::string_view kMySqlDatabases =
    "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN ('mysql', "
    "'information_schema', 'performance_schema', 'sys') ORDER BY 1";
// `DATABASE()` is the default database given at connect. Without one it is NULL, the comparison
// matches nothing and the listing is empty rather than an error.
constexpr std::string_view kMySqlObjects =
    "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY "
    "TABLE_NAME";
constexpr std::string_view kMySqlObjectType =
    "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
// `describe_object` reads these columns by position, 0 for the name to 6 for the nullability, so a
// change of order here must be made there too.
constexpr std::string_view kMySqlObjectColumns =
    "SELECT COLUMN_NAME, ORDINAL_POSITION, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
    "NUMERIC_SCALE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

ConnectorError mysql_no_list_parameters() {
  return connect_error(ConnectorErrorKind::invalidInput, "MySQL has no list parameters; send the list delimited.");
}

// Reported both when the folder cannot be made and when the file in it cannot be written.
ConnectorError mysql_root_file_unwritable() {
  return connect_error(ConnectorErrorKind::unknown,
                       "The trusted certificates could not be written to a private temporary folder.");
}

// Lower-case digits without separators. Two digits per byte keep a leading zero, so the byte 10
// gives "0a" and a 20-byte digest gives 40 characters.
std::string mysql_sha1_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// `type` must hold a value, which callers check first, since it is dereferenced here. "VIEW" and
// "SYSTEM VIEW" both count as views; "BASE TABLE" and whatever else lacks the word count as
// tables.
core::ObjectKind mysql_kind_of_table_type(const std::optional<std::string>& type) {
  return core::ascii_upper(*type).find("VIEW") != std::string::npos ? core::ObjectKind::View
                                                                     : core::ObjectKind::Table;
}

// A row with too few cells reads like one whose cell is NULL. The result refers into `row` or to
// the static empty value, so it must not be used after the row is gone or its cell has been moved
// from.
const std::optional<std::string>& mysql_cell(const TextRow& row, std::size_t i) {
  static const std::optional<std::string> kNone;
  return i < row.size() ? row[i] : kNone;
}

// The statement's values by position; a list is refused, since MySQL has no array parameters.
std::expected<std::vector<MySqlValue>, ConnectorError> mysql_bound_values(const std::vector<ParamValue>& values) {
  std::vector<MySqlValue> out;
  out.reserve(values.size());
  for (const ParamValue& value : values) {
    if (const auto* single = std::get_if<SourceValue>(&value)) {
      // The first value that cannot be converted ends the whole binding, so no statement is sent
      // with part of its values.
      std::expected<MySqlValue, ConnectorError> bound = mysql_param_value(*single);
      if (!bound) return std::unexpected(std::move(bound.error()));
      out.push_back(std::move(*bound));
    } else if (const auto* wide = std::get_if<DecimalText>(&value)) {
      // MySQL reads a decimal column's value from text at the column's own precision.
      out.emplace_back(wide->text);
    } else if (std::holds_alternative<TypedNull>(value)) {
      // The null's declared type is dropped here; the marker is bound to a plain NULL.
      out.emplace_back(MySqlNull{});
    } else {
      return std::unexpected(mysql_no_list_parameters());
    }
  }
  return out;
}

// The text is copied only once the coroutine starts to run, so the characters behind `sql` must
// last until then. The callers pass constants, apart from which the values travel in `params`.
asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> mysql_rows_on_pool(
    std::shared_ptr<MySqlConnection> connection, std::string_view sql, std::vector<MySqlValue> params) {
  // Owns the text and the values, because the call runs on a pool thread and may go on after the
  // awaiting coroutine is gone.
  auto call = [sql = std::string(sql), params = std::move(params)](MySqlConnection& c) mutable {
    return mysql_query_rows(c, sql, std::move(params));
  };
  auto running = mysql_call<std::vector<TextRow>>(std::move(connection), std::move(call));
  co_return co_await std::move(running);
}

// Sends a statement without parameters and reports only whether it succeeded. As in
// `mysql_rows_on_pool`, the text must last until the coroutine starts, which then copies it for
// the pool.
asio::awaitable<std::expected<void, ConnectorError>> mysql_run_text(std::shared_ptr<MySqlConnection> connection,
                                                              std::string_view sql) {
  auto call = [sql = std::string(sql)](MySqlConnection& c) { return c.run_text(sql); };
  auto running = mysql_call<void>(std::move(connection), std::move(call));
  co_return co_await std::move(running);
}

// The library takes whole seconds, and 0 would mean no limit at all.
unsigned mysql_timeout_seconds(std::chrono::seconds limit) {
  // A limit of 0 or below becomes 1 second, and one beyond the range of `unsigned` becomes its
  // largest value instead of wrapping to a small one.
  return static_cast<unsigned>(std::clamp<std::int64_t>(limit.count(), 1, std::numeric_limits<unsigned>::max()));
}

// What one connect needs, owned, since the call may outlive the opening that gave up on it.
struct MySqlConnectJob {
  // The name, or the checked addresses' texts, tried in turn while the server is unreachable.
  std::vector<std::string> hosts;
  std::uint16_t port = 3306;
  std::string user;
  // Shared, so that the copy of the job kept for stopping queries signs in from the same buffer
  // instead of a second one.
  std::shared_ptr<platform::SecretBytes> password;
  std::string database;
  MySqlTlsOptions tls;
  std::shared_ptr<platform::PrivateFolder> folder;  // holds the root file until the connect ends
  std::string root_file;
  // Counts matched rows in writes and leaves out the read-only statement when set.
  bool writes_allowed = false;
  // A connection of the session's own account that only stops the session's queries: no session
  // statements, and no stopper of its own.
  bool stops_queries = false;
  // The three limits are in whole seconds; `open_mysql_session` replaces these defaults with the
  // caller's options.
  unsigned timeout_seconds = 20;
  unsigned read_timeout_seconds = 3600;
  unsigned write_timeout_seconds = 60;
  // Borrowed: the connect runs on this pool, and a pool outlives its calls.
  platform::BlockingPool* pool = nullptr;

  // Only an unreachable host leads on to the next one; another failure, such as a refused sign-in,
  // would be the same answer from the same server and ends the attempt. With three hosts of which
  // the first is unreachable and the second refuses the password, the second's error is returned
  // and the third is not tried.
  MySqlConnected operator()() const {
    // Stands as the answer when `hosts` is empty.
    MySqlConnected connected = std::unexpected(connect_error_from_kind(ConnectorErrorKind::unreachable));
    for (const std::string& host : hosts) {
      connected = connect_to(host);
      if (connected || connected.error().kind != ConnectorErrorKind::unreachable) break;
    }
    return connected;
  }

  // Makes one attempt in a fixed order: options, connect and sign-in, checks of the encryption and
  // the peer, then the session statements. The options must be set before the connect, which is
  // when the library applies them.
  MySqlConnected connect_to(const std::string& host) const {
    mysql_library_ready();
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) return std::unexpected(connect_error(ConnectorErrorKind::unknown, "The MySQL client is out of memory."));
    // Owns the handle from here on, so the early returns below release it by dropping the
    // connection.
    auto connection = std::make_shared<MySqlConnection>(mysql, *pool);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    const unsigned no_local_files = 0;
    const my_bool enforce = 1;
    const my_bool verify = tls.verify ? 1 : 0;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
    mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout_seconds);
    mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout_seconds);
    // Keeps the server from asking the client to send a local file through LOAD DATA LOCAL.
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    // MySQL's four-byte UTF-8; its older `utf8` set has no room for characters beyond three bytes,
    // such as emoji.
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
    // Off when the certificate is pinned or the settings trust the server's certificate; a pin is
    // matched through the fingerprint option below instead.
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (tls.verify) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, root_file.c_str());
    if (tls.fingerprint) mysql_optionsv(mysql, MARIADB_OPT_TLS_PEER_FP, tls.fingerprint->c_str());
    // Found rows, not changed ones, so that a write that sets a row to what it held still counts it.
    const unsigned long flags = writes_allowed ? CLIENT_FOUND_ROWS : 0;
    // An empty database name is passed as null, which signs in without choosing a default
    // database.
    if (mysql_real_connect(mysql, host.c_str(), user.c_str(), password->c_str(),
                           database.empty() ? nullptr : database.c_str(), port, nullptr, flags) == nullptr) {
      // The error is read from the handle, so it has to be taken while `connection` still holds
      // it.
      return std::unexpected(mysql_error_to_connect_error(connection->last_error()));
    }
    // Asks the finished connection whether it is encrypted, besides having demanded it above, and
    // refuses it before a session statement goes out.
    if (mysql_get_ssl_cipher(mysql) == nullptr) return std::unexpected(connect_error_from_kind(ConnectorErrorKind::tlsUntrusted));
    if (!peer_allowed(mysql)) return std::unexpected(connect_error_from_kind(ConnectorErrorKind::hostRefused));
    // Returning here also ends what would be a recursion: a stopper's connection does not get a
    // stopper that connects in turn.
    if (stops_queries) return connection;
    // The job, the password with it, stays with the connection for the stopper's connections.
    MySqlConnectJob stopper_job = *this;
    stopper_job.stops_queries = true;
    // Each call makes a new connection and drops it on return. The kill cannot go over the
    // connection it is meant for, which is busy with the query; `KILL QUERY` ends the statement
    // and leaves that connection open. The new connection is known only to this call, so
    // `run_text` needs no lock on it.
    connection->set_query_stopper([job = std::move(stopper_job)](unsigned long thread_id) {
      MySqlConnected stopper = job();
      return stopper && (*stopper)->run_text(fmt::format("KILL QUERY {}", thread_id)).has_value();
    });
    // A session that cannot be made read-only is refused instead of being handed over able to
    // write.
    if (!writes_allowed) {
      if (auto made = connection->run_text(kMySqlReadOnlyStatement); !made) return std::unexpected(std::move(made.error()));
    }
    // Sent in read and write sessions alike; a failure refuses the connection, so that no session
    // runs in a time zone other than the expected one.
    if (auto zoned = connection->run_text(kMySqlTimeZoneStatement); !zoned) return std::unexpected(std::move(zoned.error()));
    return connection;
  }

  // The library resolved the name itself: the address it reached is the one to check.
  static bool peer_allowed(MYSQL* mysql) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = static_cast<int>(mysql_get_socket(mysql));
    // Whatever keeps the address from being read counts as refused, as does an address family
    // other than the two below.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
    if (peer.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      return check_destination_address(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    }
    if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      asio::ip::address_v6::bytes_type bytes;
      // Both sides hold the 16 bytes in network order, so they are copied without a swap.
      std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      return check_destination_address(asio::ip::address_v6(bytes, v6->sin6_scope_id));
    }
    return false;
  }
};

// A read's statement, closed on the pool under the connection's lock whichever way the read ends
// (also when the read is abandoned); the query of one that stopped before its result's end is
// stopped on the server first (`MySqlConnection::stop_query`).
struct MySqlReadStatement {
  // Held so that the destructor still has a connection to hand the statement to, even after the
  // session has let go of its own.
  std::shared_ptr<MySqlConnection> connection;
  // A slot shared with the pool calls: the start call fills it on a pool thread, and the fetch
  // calls read it. Sharing it lets a call that outlives the read still find its statement.
  std::shared_ptr<std::unique_ptr<MySqlStatement>> statement = std::make_shared<std::unique_ptr<MySqlStatement>>();
  /// Set once the result has been read to its end, or has failed (nothing is left to read).
  bool finished = false;
  explicit MySqlReadStatement(std::shared_ptr<MySqlConnection> c) : connection(std::move(c)) {}
  MySqlReadStatement(const MySqlReadStatement&) = delete;
  MySqlReadStatement& operator=(const MySqlReadStatement&) = delete;
  ~MySqlReadStatement() {
    // Closed under the lock before the connection's next call, whichever thread runs it; a copy
    // of the slot may still be on its way out of a finished call and must not be what closes it.
    connection->defer_close(std::move(statement), !finished);
    // Closes the statement even if the session makes no further call. A `mysql_call` that gets the
    // lock earlier does the closing itself. Posting keeps the destructor from waiting for the
    // lock, and the captured pointer keeps the connection alive until the job has run.
    asio::post(connection->pool().executor(), [connection = connection] {
      const std::lock_guard held(connection->lock());
      connection->close_deferred();
    });
  }
};

// `ended` is set only when a fetch found no further row. A batch that came out full leaves it
// false even if it held the last rows, and the next batch is then empty with `ended` set.
struct MySqlReadBatch {
  std::vector<TextRow> rows;
  bool ended = false;
};

}  // namespace

// Chooses one of three rules, the first that applies: trusting the server's certificate sets
// neither `verify` nor `fingerprint`, a pin sets only the fingerprint, and otherwise the
// certificate is verified against roots. `open_mysql_session` picks between host name and
// addresses by `verify`.
std::expected<MySqlTlsOptions, ConnectorError> mysql_tls_options(const core::TlsSettings& settings) {
  MySqlTlsOptions out;
  if (settings.trust_server_certificate) return out;
  // A pin needs both the certificate and its thumbprint; with only one of them the roots decide.
  if (settings.pinned_pem && settings.pinned_thumbprint) {
    std::expected<std::vector<std::uint8_t>, ConnectorError> pinned =
        pinned_certificate(*settings.pinned_pem, *settings.pinned_thumbprint);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    // The client library's fingerprint option takes a SHA-1 in hex, so the digest is computed here
    // from the pinned certificate's bytes.
    out.fingerprint = mysql_sha1_hex(*pinned);
    return out;
  }
  // The roots of the other rules, as the shared decision reads them without a pin.
  core::TlsSettings roots = settings;
  // Cleared in a copy, so that the shared decision answers by roots and the caller's settings stay
  // as they are.
  roots.pinned_thumbprint.reset();
  roots.pinned_pem.reset();
  std::expected<TlsTrust, ConnectorError> trust = tls_client_config(roots);
  if (!trust) return std::unexpected(std::move(trust.error()));
  out.verify = true;
  out.roots_pem = system_roots_pem();
  // The connection's CA is added to the system's roots, not put in their place.
  if (const auto* ca = std::get_if<CaRoots>(&*trust)) out.roots_pem += roots_pem_text(*ca);
  return out;
}

// Names the type codes of a prepared result for `describe_query`. Codes without a case, 254 for
// example, come out as "varchar"; both 0 and 246 are "decimal".
std::string_view mysql_column_type_name(unsigned code) noexcept {
  switch (code) {
    case 0: return "decimal";
    case 1: return "tinyint";
    case 2: return "smallint";
    case 3: return "int";
    case 4: return "float";
    case 5: return "double";
    case 7: return "timestamp";
    case 8: return "bigint";
    case 9: return "mediumint";
    case 10: return "date";
    case 11: return "time";
    case 12: return "datetime";
    case 13: return "year";
    case 245: return "json";
    case 246: return "decimal";
    default: return "varchar";
  }
}

// Reads a whole number and holds it within 32 bits. "+12" gives 12, "-3000000000" gives the least
// 32-bit value, and NULL, "", "-", "1.5" or a number beyond 64 bits gives none.
std::optional<std::int32_t> cell_as_int32(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  std::string_view text = *cell;
  const bool negative = !text.empty() && text.front() == '-';
  // The sign comes off first because `from_chars` accepts no sign for an unsigned number. Only one
  // is removed, so "+-5" fails the digit check that follows.
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // The bound of a signed 64-bit number, which reaches one further below zero: 9223372036854775808
  // passes only with a minus sign. It also keeps the negation below from overflowing.
  if (magnitude > kLargest + (negative ? 1 : 0)) return std::nullopt;
  if (negative) {
    // Below the 32-bit range no catalog count goes; it is kept at the least rather than wrapped.
    return magnitude > 2147483648U ? std::numeric_limits<std::int32_t>::min()
                                   : static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  }
  // Larger values stop at 2147483647. The length of a LONGTEXT column, 4294967295, is one that
  // gets there and would otherwise wrap to -1.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(magnitude, std::numeric_limits<std::int32_t>::max()));
}

// The session shares ownership of the pool because the connection only borrows it. `database` is
// kept to compare with the schema of names given to `describe_object`.
MySqlSession::MySqlSession(std::string database, std::shared_ptr<MySqlConnection> connection,
                           std::shared_ptr<platform::BlockingPool> pool)
    : database_(std::move(database)), pool_(std::move(pool)), connection_(std::move(connection)) {}

MySqlSession::~MySqlSession() = default;

// No row, or a NULL in it, gives an empty string instead of an error.
SessionResult<std::string> MySqlSession::current_user() {
  auto rows_query = mysql_rows_on_pool(connection_, kMySqlCurrentUser, std::vector<MySqlValue>{});
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(rows_query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty() || !mysql_cell(rows->front(), 0)) co_return std::string();
  co_return *rows->front().front();
}

SessionResult<std::vector<std::string>> MySqlSession::list_databases() {
  auto rows_query = mysql_rows_on_pool(connection_, kMySqlDatabases, std::vector<MySqlValue>{});
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(rows_query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  for (TextRow& row : *rows) {
    if (mysql_cell(row, 0)) out.push_back(std::move(*row.front()));
  }
  co_return out;
}

// Lists the tables and views of the connection's database. A row whose name does not form an
// object name, or that lacks a type, is left out without failing the rest.
SessionResult<std::vector<SourceObject>> MySqlSession::list_database_objects() {
  auto rows_query = mysql_rows_on_pool(connection_, kMySqlObjects, std::vector<MySqlValue>{});
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(rows_query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SourceObject> out;
  for (const TextRow& row : *rows) {
    if (!mysql_cell(row, 0)) continue;
    std::expected<ObjectName, ConnectorError> name = object_name_from_parts(std::nullopt, *mysql_cell(row, 0));
    // The type must be known to be present before `mysql_kind_of_table_type` dereferences it in
    // the next line.
    if (!name || !mysql_cell(row, 1)) continue;
    out.push_back(SourceObject{fmt_object_name(*name), mysql_kind_of_table_type(mysql_cell(row, 1))});
  }
  co_return out;
}

// Asks first for the object's type and then for its columns. An object that cannot be described,
// such as a procedure, an unparsable name or one of another kind than asked, gives an empty
// result; only a failed query is an error. The two queries are separate calls, so an object
// dropped between them is described with no columns.
SessionResult<std::optional<connect::ObjectDescription>> MySqlSession::describe_object(const core::ObjectRef& object,
                                                                                   core::ObjectKind kind) {
  using Described = std::optional<connect::ObjectDescription>;
  if (kind == core::ObjectKind::Procedure) co_return Described();
  const std::optional<ObjectName> name = parse_object_name(object.name);
  if (!name) co_return Described();
  // A schema names a database in MySQL: only the session's own is described.
  if (name->schema && !core::equal_ignoring_ascii_case(*name->schema, database_)) co_return Described();
  std::vector<MySqlValue> type_params{name->name};
  auto types_query = mysql_rows_on_pool(connection_, kMySqlObjectType, std::move(type_params));
  std::expected<std::vector<TextRow>, ConnectorError> types = co_await std::move(types_query);
  if (!types) co_return std::unexpected(std::move(types.error()));
  // The order matters: the row count guards `front()`, and the check for NULL guards the
  // dereference within `mysql_kind_of_table_type`.
  if (types->size() != 1 || !mysql_cell(types->front(), 0) || mysql_kind_of_table_type(mysql_cell(types->front(), 0)) != kind) {
    co_return Described();
  }
  std::vector<MySqlValue> column_params{name->name};
  auto rows_query = mysql_rows_on_pool(connection_, kMySqlObjectColumns, std::move(column_params));
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(rows_query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  connect::ObjectDescription description;
  description.name = fmt_object_name(*name);
  description.type = kind;
  for (const TextRow& row : *rows) {
    const std::optional<std::string>& nullable = mysql_cell(row, 6);
    // The cells follow the order of `kMySqlObjectColumns`. A position that cannot be read becomes
    // 0, whereas a missing length, precision or scale stays absent, as a text column has no
    // precision.
    description.columns.push_back(column_info(core::SourceType::MySql, mysql_cell(row, 0).value_or(""),
                                              cell_as_int32(mysql_cell(row, 1)).value_or(0), mysql_cell(row, 2).value_or(""),
                                              cell_as_int32(mysql_cell(row, 3)), cell_as_int32(mysql_cell(row, 4)),
                                              cell_as_int32(mysql_cell(row, 5)),
                                              nullable && core::equal_ignoring_ascii_case(*nullable, "yes")));
  }
  co_return description;
}

// Streams the rows of a query to the consumer as text, up to `row_cap`, and returns how many were
// handed on. Parameters are checked first, then one pool call prepares and runs the statement, and
// further calls fetch a batch each. Every return after the statement holder is made, and the
// destruction of a suspended read, goes through the holder's destructor, which has the statement
// closed.
SessionResult<ReadOutcome> MySqlSession::run_read(const PreparedRead& read, RowSender rows) {
  using Result = std::expected<ReadOutcome, ConnectorError>;
  // The sender goes when the read ends, whichever way, so that the consumer ends with it.
  std::optional<RowSender> sender(std::move(rows));
  const std::string text = strip_trailing_semicolons(core::SourceType::MySql, read.statement);
  // Turns the `@` names into `?` markers and gathers the values in the markers' order, which is
  // how `execute` binds them.
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::MySql, text, '@', read.params, PlaceholderStyle::Question);
  std::expected<std::vector<MySqlValue>, ConnectorError> values = mysql_bound_values(rewritten.values);
  if (!values) co_return Result(std::unexpect, std::move(values.error()));
  // Besides saving the query, this keeps the loop below from spinning: with a cap of 0 each batch
  // would want 0 rows and would not notice the end.
  if (read.row_cap == 0) co_return ReadOutcome{0};

  MySqlReadStatement statement{connection_};
  auto start = [slot = statement.statement, sql = std::move(rewritten.text),
                params = std::move(*values)](MySqlConnection& c) mutable -> std::expected<void, ConnectorError> {
    // The count is taken here, before `params` is moved into `execute`.
    std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> prepared = MySqlStatement::prepare(c, sql, params.size());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    *slot = std::move(*prepared);
    return (*slot)->execute(std::move(params));
  };
  auto starting = mysql_call<void>(connection_, std::move(start));
  std::expected<void, ConnectorError> started = co_await std::move(starting);
  if (!started) {
    // Nothing is left to read, so the statement is closed without first stopping a query on the
    // server.
    statement.finished = true;
    co_return Result(std::unexpect, std::move(started.error()));
  }

  std::uint64_t count = 0;
  for (;;) {
    // With a cap of 1000 the first batch wants 512 rows and the second 488. The subtraction cannot
    // wrap, since the read returns as soon as `count` reaches the cap.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kMySqlReadBatch, read.row_cap - count));
    auto fetch = [slot = statement.statement, wanted](MySqlConnection&) -> std::expected<MySqlReadBatch, ConnectorError> {
      MySqlReadBatch batch;
      batch.rows.reserve(wanted);
      while (batch.rows.size() < wanted) {
        std::expected<std::optional<std::vector<MySqlValue>>, ConnectorError> row = (*slot)->fetch();
        // Rows already gathered in this batch are dropped with the error; those of earlier batches
        // have been sent.
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) {
          batch.ended = true;
          break;
        }
        TextRow texts;
        texts.reserve((*row)->size());
        for (MySqlValue& value : **row) texts.push_back(mysql_value_text(std::move(value)));
        batch.rows.push_back(std::move(texts));
      }
      return batch;
    };
    // Each batch is a call of its own, so neither a pool thread nor the lock is held while the
    // consumer takes its rows.
    auto fetching = mysql_call<MySqlReadBatch>(connection_, std::move(fetch));
    std::expected<MySqlReadBatch, ConnectorError> batch = co_await std::move(fetching);
    if (!batch) {
      statement.finished = true;
      co_return Result(std::unexpect, std::move(batch.error()));
    }
    // Set before the rows are sent, because the read can end during a send. If the consumer leaves
    // during the last batch, the query has already ended and need not be stopped.
    statement.finished = batch->ended;
    for (TextRow& row : batch->rows) {
      ++count;
      auto sending = sender->send(std::move(row));
      auto sent = co_await std::move(sending);
      // A gone consumer ends the read; its row still counts as handed on.
      if (!sent) co_return ReadOutcome{count};
      // Returns without looking for a further row, so the statement can count as unfinished even
      // when the result had exactly `row_cap` rows; its query is then stopped before the close.
      if (count >= read.row_cap) co_return ReadOutcome{count};
    }
    if (batch->ended) co_return ReadOutcome{count};
  }
}

// Later calls of `execute_statement` on this session belong to the transaction until `commit` or
// `rollback`. The session keeps no record of an open transaction; only the server knows of it.
SessionResult<void> MySqlSession::begin_write() {
  auto running = mysql_run_text(connection_, "START TRANSACTION");
  co_return co_await std::move(running);
}

// MySQL accepts a commit with no transaction open, so success does not prove that there was one.
SessionResult<void> MySqlSession::commit() {
  auto running = mysql_run_text(connection_, "COMMIT");
  co_return co_await std::move(running);
}

SessionResult<void> MySqlSession::rollback() {
  auto running = mysql_run_text(connection_, "ROLLBACK");
  co_return co_await std::move(running);
}

// Runs one statement and returns its row count. Preparing, running and closing happen within a
// single pool call, so the statement is dropped under the lock and needs no deferred close as a
// read's does.
SessionResult<std::uint64_t> MySqlSession::execute_statement(const std::string& sql,
                                                             const std::vector<SqlParam>& params) {
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::MySql, sql, '@', params, PlaceholderStyle::Question);
  std::expected<std::vector<MySqlValue>, ConnectorError> values = mysql_bound_values(rewritten.values);
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto call = [sql = std::move(rewritten.text),
               params = std::move(*values)](MySqlConnection& c) mutable -> std::expected<std::uint64_t, ConnectorError> {
    std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> statement = MySqlStatement::prepare(c, sql, params.size());
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto executed = (*statement)->execute(std::move(params)); !executed) {
      return std::unexpected(std::move(executed.error()));
    }
    // Rows the statement returns are read and discarded up to the end, so that nothing unread
    // stays on the connection and an error that comes among the rows is reported.
    for (;;) {
      std::expected<std::optional<std::vector<MySqlValue>>, ConnectorError> row = (*statement)->fetch();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
    }
    // In a write session matched rows count: an UPDATE that finds 3 rows and alters only 1 of them
    // gives 3.
    return (*statement)->affected_rows();
  };
  auto running = mysql_call<std::uint64_t>(connection_, std::move(call));
  co_return co_await std::move(running);
}

// Takes the columns from the prepare alone, without running the statement. The parameters serve
// only to rewrite the names and to give the number of markers; their values are not bound.
SessionResult<std::optional<std::vector<connect::ColumnDescription>>> MySqlSession::describe_query(
    const std::string& sql, const std::vector<SqlParam>& params) {
  using Columns = std::optional<std::vector<connect::ColumnDescription>>;
  const std::string text = strip_trailing_semicolons(core::SourceType::MySql, sql);
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::MySql, text, '@', params, PlaceholderStyle::Question);
  auto call = [sql = std::move(rewritten.text),
               markers = rewritten.values.size()](MySqlConnection& c) -> std::expected<Columns, ConnectorError> {
    std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> statement = MySqlStatement::prepare(c, sql, markers);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<connect::ColumnDescription> out;
    const std::vector<MySqlField>& fields = (*statement)->fields();
    out.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Names are raw bytes from the server, so malformed UTF-8 is replaced first. Positions count
      // from 1. Length, precision and scale are left absent, and each column is described as
      // nullable.
      out.push_back(column_info(core::SourceType::MySql, core::utf8::replace_malformed(fields[i].name),
                                static_cast<std::int32_t>(i + 1), std::string(mysql_column_type_name(fields[i].type)),
                                std::nullopt, std::nullopt, std::nullopt, true));
    }
    // A statement without a result gives an empty list, not an absent one.
    return out;
  };
  auto running = mysql_call<Columns>(connection_, std::move(call));
  co_return co_await std::move(running);
}

// Checks the pool, the credential, the password and the TLS settings before a connection is tried,
// then runs the job on the pool and waits for it up to the connect limit.
asio::awaitable<MySqlOpened> open_mysql_session(const core::Connection& connection,
                                           std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
                                           MySqlOpenOptions options) {
  if (!options.pool) co_return MySqlOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  const auto* credential = std::get_if<core::PasswordCredential>(&connection.credential);
  if (credential == nullptr) {
    co_return MySqlOpened(std::unexpect, connect_error(ConnectorErrorKind::operationNotAllowed,
                                                  "MySQL connections sign in with a user name and password."));
  }
  std::expected<std::string, ConnectorError> password_text = require_password(connection.credential, secret);
  if (!password_text) co_return MySqlOpened(std::unexpect, std::move(password_text.error()));
  const core::ConnectionSpec& settings = connection.settings;
  std::expected<MySqlTlsOptions, ConnectorError> tls = mysql_tls_options(settings.tls);
  if (!tls) co_return MySqlOpened(std::unexpect, std::move(tls.error()));

  MySqlConnectJob job;
  job.password = std::make_shared<platform::SecretBytes>(platform::SecretBytes::take(*password_text));
  // Verifying needs the host name to compare with the certificate, so the library resolves it and
  // `peer_allowed` checks the address reached. Otherwise the addresses resolved beforehand are
  // used, if there are some.
  if (tls->verify || options.addresses.empty()) {
    job.hosts.push_back(settings.host);
  } else {
    for (const auto& endpoint : options.addresses) job.hosts.push_back(endpoint.address().to_string());
  }
  // Port 0 stands for an unset one and becomes MySQL's standard port.
  job.port = settings.port != 0 ? settings.port : 3306;
  job.user = credential->user;
  job.database = settings.database;
  job.writes_allowed = writes_allowed;
  // Rounded up, so that the library does not give up before the deadline: 1500 ms becomes 2
  // seconds, and 0 becomes 1.
  job.timeout_seconds =
      static_cast<unsigned>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(options.connect_timeout).count()));
  job.read_timeout_seconds = mysql_timeout_seconds(options.read_timeout);
  job.write_timeout_seconds = mysql_timeout_seconds(options.write_timeout);
  // The library reads its roots from a file by path, so they are written out, but only when they
  // will be used.
  if (tls->verify) {
    std::expected<platform::PrivateFolder, std::error_code> folder = platform::PrivateFolder::create("qvr-my-");
    if (!folder) co_return MySqlOpened(std::unexpect, mysql_root_file_unwritable());
    std::expected<std::filesystem::path, std::error_code> file = folder->write_file("roots.pem", tls->roots_pem);
    if (!file) co_return MySqlOpened(std::unexpect, mysql_root_file_unwritable());
    job.root_file = file->string();
    // Moved into the job so that the folder lives as long as a copy of the job does, even if this
    // coroutine ends first.
    job.folder = std::make_shared<platform::PrivateFolder>(std::move(*folder));
  }
  // Moved last, as the lines above still read `verify` and the roots from `tls`.
  job.tls = std::move(*tls);

  const std::shared_ptr<platform::Clock> clock = options.clock ? options.clock : platform::real_clock();
  // One limit for the whole job, the wait for a pool thread included, while the library's own
  // timeout applies to each host. Two unreachable addresses at 20 seconds each could take 40, but
  // the opening ends after 20.
  const auto deadline = clock->now() + options.connect_timeout;
  job.pool = options.pool.get();
  auto connecting = options.pool->run(std::move(job));
  auto limited = platform::with_deadline(*clock, deadline, std::move(connecting));
  auto waited = co_await std::move(limited);
  // Three layers are unwrapped in turn: the deadline passed, the job threw, or the connect itself
  // failed. After a timeout the job may still be running on the pool, with data of its own.
  if (!waited) co_return MySqlOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::timeout));
  if (!*waited) {
    co_return MySqlOpened(std::unexpect, connect_error(ConnectorErrorKind::unknown, "The MySQL client failed unexpectedly."));
  }
  MySqlConnected connected = std::move(**waited);
  if (!connected) co_return MySqlOpened(std::unexpect, std::move(connected.error()));
  // The session takes over this function's share of the pool, which the connection borrows and
  // therefore needs for as long as it lives.
  co_return std::make_unique<MySqlSession>(settings.database, std::move(*connected), std::move(options.pool));
}

}  // namespace qvr::connect
